// The Python binding: the only file that sees pybind11. Statements run with
// the interpreter lock held, one at a time per interpreter (the shell lets it
// go only while it waits for input, engine/input_wait.hpp).

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "engine/input_wait.hpp"
#include "engine/kestrune.hpp"
#include "engine/messages.hpp"
#include "catalog/catalog_events.hpp"
#include "catalog/file_watch.hpp"
#include "catalog/global.hpp"
#include "catalog/paths.hpp"
#include "index/access_path.hpp"
#include "index/table_format.hpp"
#include "tick/batch_writer.hpp"
#include "tick/replay_sandbox.hpp"

namespace py = pybind11;

namespace {

std::string statementText(const py::object& text) {
    if (py::isinstance<py::bytes>(text)) return text.cast<std::string>();
    if (py::isinstance<py::str>(text)) {
        // ASCII text is UTF-8 already: copied once from where it lies, not
        // encoded into a bytes object first and copied again from there.
        if (PyUnicode_IS_COMPACT_ASCII(text.ptr())) {
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
            if (!data) throw py::error_already_set();
            return std::string(data, static_cast<size_t>(size));
        }
        return text.cast<std::string>();  // UTF-8
    }
    throw py::type_error(EngineMessages::kExecuteArgumentType);
}

// os.chdir and os.fchdir raise the audited event "os.chdir" just before they
// change the working directory. Telling FileWatch of it spares each
// statement reading the directory's name. Native code (an extension module,
// a function called through ctypes) changes it unheard: the guide asks for
// os.chdir. Hooks see every audited event, so this one only compares names.
int auditDirectoryChanges(const char* event, PyObject*, void*) {
    if (std::strcmp(event, "os.chdir") == 0) FileWatch::directoryMayChange();
    return 0;
}

py::str resultText(const std::string& result) {
    // Stored data may hold bytes that are not UTF-8; never fail the call for it.
    PyObject* decoded = PyUnicode_DecodeUTF8(result.data(), static_cast<Py_ssize_t>(result.size()),
                                             "surrogateescape");
    if (!decoded) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

// The facts the Python readers (python/krune/files.py) need to read the
// engine's files without it: where they live and how their records are laid
// out. Read-only; needs no init() and touches no engine state.
py::dict fileLayout() {
    py::dict layout;
    layout["byte_order"] = std::endian::native == std::endian::little ? "little" : "big";
    layout["db_folder"] = dbDirectoryPath;
    layout["table_folder"] = tableDirectory;
    layout["catalog_suffix"] = kCatalogDocumentSuffix;
    std::vector<std::string> suffixes(std::begin(kTableFileSuffixes), std::end(kTableFileSuffixes));
    layout["table_suffixes"] = suffixes;
    layout["row_id_offset"] = kRowIdOffset;
    layout["value_offsets"] = py::cpp_function([](size_t i) {
        return std::make_pair(valueStartOffset(i), valueEndOffset(i));
    });
    layout["record_length"] = py::cpp_function([](size_t storedColumns) { return recordLengthFor(storedColumns); });
    layout["deleted_flag"] = static_cast<int>(kDeletedFlag);
    layout["update_intent_suffix"] = kUpdateIntentSuffix;
    layout["update_intent_length"] = kUpdateIntentLength;
    layout["vacuum_marker_suffix"] = kVacuumMarkerSuffix;
    layout["vacuum_new_suffix"] = kVacuumNewSuffix;
    layout["batch_record_length"] = py::cpp_function(
        [](size_t columns, bool top, bool timestamps) { return batchRecordLengthFor(columns, top, timestamps); },
        py::arg("columns"), py::arg("top"), py::arg("timestamps") = false);
    // Byte offset of the first column value in a batch record.
    layout["batch_values_offset"] = py::cpp_function(
        [](bool timestamps) { return BatchRecordLayout{0, false, timestamps}.valuesOffset(); },
        py::arg("timestamps"));
    layout["batch_timestamps_key"] = CatalogEvents::kBatchTimestampsKey;
    layout["top_of_book_words"] = HFT::kTopWords;
    return layout;
}

using Int64Column = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
using IndicatorTuple = std::tuple<std::string, std::vector<std::string>, int64_t, int64_t>;
using StrategyTuple = std::tuple<std::string, std::vector<std::string>, int64_t>;

// A numpy array over the vector's own storage (no copy of what may be
// millions of signals); the array owns the vector.
template <typename T, typename Allocator>
py::array_t<T> arrayOf(std::vector<T, Allocator>&& values) {
    using Vector = std::vector<T, Allocator>;
    auto* owned = new Vector(std::move(values));
    py::capsule base(owned, [](void* vector) { delete static_cast<Vector*>(vector); });
    return py::array_t<T>(static_cast<py::ssize_t>(owned->size()), owned->data(), base);
}

// The core of krune.replay and krune.sweep (python/krune/backtest.py, which
// reads the sources and checks their columns): `words` are the records'
// columns (the values, then the top-of-book words when `top`), each
// combination a pair (indicators, strategies) of tuples as ADD INDICATOR and
// ENABLE STRATEGY take them. A refused attachment raises ValueError with the
// statement's text. The records run with the interpreter lock released.
py::list replayRecords(const std::vector<Int64Column>& words, int32_t columns, bool top, int64_t firstRecord,
                       const std::vector<std::pair<std::vector<IndicatorTuple>, std::vector<StrategyTuple>>>& given,
                       bool keepSignals, bool keepValues) {
    std::vector<HFT::Attachments> combinations;
    for (const auto& [indicators, strategies] : given) {
        HFT::Attachments& combination = combinations.emplace_back();
        for (const auto& [name, args, column, ticks] : indicators)
            combination.indicators.push_back({name, args, column, ticks});
        for (const auto& [name, args, ticks] : strategies) combination.strategies.push_back({name, args, ticks});
    }
    HFT::RecordedColumns records;
    records.count = words.empty() ? 0 : words.front().shape(0);
    for (const Int64Column& column : words) {
        if (column.ndim() != 1 || column.shape(0) != records.count)
            throw py::value_error(EngineMessages::kReplayColumnShape);
        records.words.push_back(column.data());
    }
    if (records.words.size() != static_cast<size_t>(columns) + (top ? HFT::kTopWords : 0))
        throw py::value_error(EngineMessages::kReplayColumnCount);

    std::unique_ptr<HFT::ReplaySandbox> sandbox;
    try {
        sandbox = std::make_unique<HFT::ReplaySandbox>(columns, top, combinations, keepSignals, keepValues);
    } catch (const std::runtime_error& e) {
        throw py::value_error(e.what());
    }
    {
        py::gil_scoped_release released;
        sandbox->run(records, firstRecord);
    }
    py::list out;
    for (HFT::CombinationResult& result : sandbox->results()) {
        py::dict one;
        one["records"] = arrayOf(std::move(result.signalRecords));
        one["strategies"] = arrayOf(std::move(result.signalStrategies));
        one["fired"] = result.fired;
        one["indicators"] = result.indicatorNames;
        one["final"] = result.finalValues;
        if (keepValues) {
            const auto indicators = static_cast<py::ssize_t>(result.indicatorNames.size());
            one["values"] = arrayOf(std::move(result.values)).reshape({indicators, py::ssize_t{records.count}});
        } else {
            one["values"] = py::none();
        }
        out.append(one);
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(_krune, m) {
    m.doc() = "Kestrune engine";
    // The shell lets the interpreter lock go while it waits for a keystroke.
    InputWait::install([]() -> void* { return PyEval_SaveThread(); },
                       [](void* saved) { PyEval_RestoreThread(static_cast<PyThreadState*>(saved)); });
    // Without the hook (refused by another audit hook) every statement reads
    // the working directory's name, as code without Python does.
    if (PySys_AddAuditHook(auditDirectoryChanges, nullptr) == 0)
        FileWatch::noticeDirectoryChanges();
    else
        PyErr_Clear();
    py::class_<Kestrune>(m, "Kestrune")
        .def(py::init<>())
        .def("init", &Kestrune::init)
        .def("execute",
             [](Kestrune& self, const py::object& text) {
                 return resultText(self.execute(statementText(text)));
             },
             py::arg("text"))
        .def("enter_shell", &Kestrune::enter_shell);

    // Test hooks, not part of the interface: which path the last SELECT,
    // UPDATE, DELETE or STATISTICS took ("scan" or "index <column>"), and a
    // switch that makes every statement scan. Like statements, they run under
    // the interpreter lock.
    m.def("_last_access_path", [] { return AccessPathDebug::last(); });
    m.def("_file_layout", &fileLayout);
    m.def("_replay_records", &replayRecords, py::arg("words"), py::arg("columns"), py::arg("top"),
          py::arg("first_record"), py::arg("combinations"), py::arg("keep_signals"), py::arg("keep_values"));
    m.def("_set_forced_scan", [](bool on) { AccessPathDebug::forceScan(on); }, py::arg("on"));
}
