/*
 * Builds instances of the tavkin.errors exception classes for the extension's methods. The classes
 * are taken by name into an ErrorClasses struct, and the parallel tables kClasses and kClassNames
 * drive its init, GC visit and clear, so one list covers all three. Each builder fills an answer
 * dict with interned keys from names.h and calls the class with the method name and that dict,
 * plus the source aid and tid for some refusals. The new instance is returned, and raise then sets
 * it as the pending exception.
 */
#include "errors.h"

#include <iterator>

#include "names.h"
#include "py_ref.h"

namespace vm::py {

namespace {

// Every class of ErrorClasses, so that init, visit and clear cannot miss one.
constexpr PyObject* ErrorClasses::*kClasses[] = {
    &ErrorClasses::tavkin_error,     &ErrorClasses::request_error, &ErrorClasses::unknown_template,
    &ErrorClasses::checksum_error,   &ErrorClasses::malformed_packet, &ErrorClasses::state_mismatch,
    &ErrorClasses::not_applicable,   &ErrorClasses::save_error,    &ErrorClasses::not_authenticated};
// Position i names the attribute of tavkin.errors stored through kClasses[i].
constexpr const char* kClassNames[] = {"TavkinError",     "RequestError",  "UnknownTemplate",
                                       "ChecksumError",   "MalformedPacket", "StateMismatch",
                                       "NotApplicable",   "SaveError",     "NotAuthenticated"};
static_assert(std::size(kClasses) == std::size(kClassNames));
// Holds only when every pointer member of ErrorClasses is listed, so a member added without a
// table entry fails to compile.
static_assert(sizeof(ErrorClasses) == std::size(kClasses) * sizeof(PyObject*));

PyObject* answer_with_error(std::string_view error) {
  Ref answer(PyDict_New());
  Ref text(PyUnicode_FromStringAndSize(error.data(), static_cast<Py_ssize_t>(error.size())));
  // On any failure the Refs drop the partial dict and the string; PyDict_SetItem takes its own
  // references.
  if (!answer || !text || PyDict_SetItem(answer.get(), names.error, text.get()) < 0) return nullptr;
  return answer.release();
}

bool set_uint(PyObject* dict, PyObject* key, unsigned long long value) {
  Ref number(PyLong_FromUnsignedLongLong(value));
  return number && PyDict_SetItem(dict, key, number.get()) == 0;
}

}  // namespace

// Classes taken before a failed lookup stay in `errors` until clear_errors drops them.
bool init_errors(ErrorClasses& errors) {
  Ref module(PyImport_ImportModule("tavkin.errors"));
  if (!module) return false;
  for (std::size_t i = 0; i < std::size(kClasses); ++i) {
    errors.*kClasses[i] = PyObject_GetAttrString(module.get(), kClassNames[i]);
    if (errors.*kClasses[i] == nullptr) return false;
  }
  return true;
}

int visit_errors(const ErrorClasses& errors, visitproc visit, void* arg) {
  for (auto member : kClasses) Py_VISIT(errors.*member);
  return 0;
}

void clear_errors(ErrorClasses& errors) {
  for (auto member : kClasses) Py_CLEAR(errors.*member);
}

PyObject* packet_meta(const HeaderInfo& h) {
  Ref meta(PyDict_New());
  // Keys go in ascending byte order, base_cmd first and timestamp_raw last; the first failed step
  // stops the chain and the Ref frees the partial dict.
  if (!meta || !set_uint(meta.get(), names.base_cmd, h.base_cmd) || !set_uint(meta.get(), names.cmd, h.cmd) ||
      PyDict_SetItem(meta.get(), names.crc16_ok, h.crc16_ok ? Py_True : Py_False) < 0 ||
      PyDict_SetItem(meta.get(), names.secure, h.secure ? Py_True : Py_False) < 0 ||
      !set_uint(meta.get(), names.source_aid, h.source_aid) || !set_uint(meta.get(), names.tid, h.tid) ||
      !set_uint(meta.get(), names.timestamp_raw, h.timestamp_raw))
    return nullptr;
  return meta.release();
}

PyObject* request_error(const ErrorClasses& errors, const char* call, std::string_view error) {
  Ref answer(answer_with_error(error));
  if (!answer) return nullptr;
  return PyObject_CallFunction(errors.request_error, "sO", call, answer.get());
}

// `header` is read only for state_mismatch, not_authenticated, unknown_template and
// not_applicable; the other refusals never touch it.
PyObject* refusal_error(const ErrorClasses& errors, const char* call, PacketRefusal why, const HeaderInfo* header) {
  const char* text = "";
  switch (why) {
    case PacketRefusal::too_short: text = "Packet too short"; break;
    case PacketRefusal::incomplete_header: text = "Incomplete Binary Header"; break;
    case PacketRefusal::unknown_command: text = "unknown_command"; break;
    case PacketRefusal::unknown_template:
    // Both share one answer text but are raised as different classes below.
    case PacketRefusal::not_applicable: text = "fusion_receive_apply_failed"; break;
    case PacketRefusal::state_mismatch: text = "state_mismatch"; break;
    case PacketRefusal::already_applied: text = "already_applied"; break;  // receivers never ask to apply once
    case PacketRefusal::not_authenticated: text = "not_authenticated"; break;
  }
  if (why == PacketRefusal::state_mismatch || why == PacketRefusal::not_authenticated) {
    // Members in the order of the JSON answer: the header summary first.
    Ref answer(PyDict_New());
    Ref meta(packet_meta(*header));
    Ref error(PyUnicode_FromString(text));
    if (!answer || !meta || !error || PyDict_SetItem(answer.get(), names.packet_meta, meta.get()) < 0 ||
        PyDict_SetItem(answer.get(), names.error, error.get()) < 0)
      return nullptr;
    return PyObject_CallFunction(why == PacketRefusal::state_mismatch ? errors.state_mismatch : errors.not_authenticated,
                                 "sOkk", call, answer.get(),
                                 static_cast<unsigned long>(header->source_aid),
                                 static_cast<unsigned long>(header->tid));
  }
  Ref answer(answer_with_error(text));
  if (!answer) return nullptr;
  if (why == PacketRefusal::unknown_template || why == PacketRefusal::not_applicable)
    return PyObject_CallFunction(why == PacketRefusal::unknown_template ? errors.unknown_template : errors.not_applicable,
                                 "sOkk", call, answer.get(), static_cast<unsigned long>(header->source_aid),
                                 static_cast<unsigned long>(header->tid));
  // too_short, incomplete_header, unknown_command and already_applied all become MalformedPacket
  // with only the error text.
  return PyObject_CallFunction(errors.malformed_packet, "sO", call, answer.get());
}

PyObject* checksum_error(const ErrorClasses& errors, const char* call, const HeaderInfo& header) {
  // Members in the order of the JSON answer: the header summary first.
  Ref answer(PyDict_New());
  Ref meta(packet_meta(header));
  Ref text(PyUnicode_FromString("CRC16 mismatch"));
  if (!answer || !meta || !text || PyDict_SetItem(answer.get(), names.packet_meta, meta.get()) < 0 ||
      PyDict_SetItem(answer.get(), names.error, text.get()) < 0)
    return nullptr;
  // Same answer layout as a state mismatch, but the class is called with the method name and the
  // answer only.
  return PyObject_CallFunction(errors.checksum_error, "sO", call, answer.get());
}

PyObject* raise(PyObject* instance) {
  if (instance == nullptr) return nullptr;
  // PyErr_SetObject takes its own references, so ours is dropped; a null instance leaves the
  // exception from its failed construction in place.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance)), instance);
  Py_DECREF(instance);
  return nullptr;
}

}  // namespace vm::py
