// The Python binding: the only file that sees pybind11. Statements run with
// the interpreter lock held, one at a time per interpreter (the shell lets it
// go only while it waits for input, engine/input_wait.hpp).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "engine/input_wait.hpp"
#include "engine/kestrune.hpp"
#include "engine/messages.hpp"
#include "catalog/file_watch.hpp"
#include "catalog/global.hpp"
#include "catalog/paths.hpp"
#include "index/access_path.hpp"
#include "index/table_format.hpp"
#include "tick/batch_writer.hpp"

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
        [](size_t columns, bool top) { return batchRecordLengthFor(columns, top); });
    layout["top_of_book_words"] = HFT::kTopWords;
    return layout;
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
    m.def("_set_forced_scan", [](bool on) { AccessPathDebug::forceScan(on); }, py::arg("on"));
}
