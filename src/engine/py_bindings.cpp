// The Python binding: the only file that sees pybind11. Statements run with
// the interpreter lock held, one at a time per interpreter.

#include <pybind11/pybind11.h>

#include <string>

#include "engine/kestrune.hpp"
#include "engine/messages.hpp"
#include "index/access_path.hpp"

namespace py = pybind11;

namespace {

std::string statementText(const py::object& text) {
    if (py::isinstance<py::bytes>(text)) return text.cast<std::string>();
    if (py::isinstance<py::str>(text)) return text.cast<std::string>();  // UTF-8
    throw py::type_error(EngineMessages::kExecuteArgumentType);
}

py::str resultText(const std::string& result) {
    // Stored data may hold bytes that are not UTF-8; never fail the call for it.
    PyObject* decoded = PyUnicode_DecodeUTF8(result.data(), static_cast<Py_ssize_t>(result.size()),
                                             "surrogateescape");
    if (!decoded) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

}  // namespace

PYBIND11_MODULE(_krune, m) {
    m.doc() = "Kestrune engine";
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
    m.def("_set_forced_scan", [](bool on) { AccessPathDebug::forceScan(on); }, py::arg("on"));
}
