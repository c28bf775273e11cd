#include "bindings/python/signal_processor_type.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/python/arguments.h"
#include "bindings/python/parameters.h"
#include "config/config.h"
#include "from_config/component_kinds.h"
#include "from_config/from_config.h"
#include "processing/signal_processor/signal_processor.h"

namespace tidewell::python {

namespace {

// An instance: the object header, the exclusive-use flag and the engine processor, built in
// place by from_config_file and destroyed in place by dealloc.
struct ProcessorObject {
  PyObject_HEAD
  bool borrowed;  // set while a method runs on this instance
  alignas(SignalProcessor) unsigned char storage[sizeof(SignalProcessor)];
};

SignalProcessor& processor_of(ProcessorObject* self) {
  return *std::launder(reinterpret_cast<SignalProcessor*>(self->storage));
}

// The type, created on first use; a strong reference kept for the life of the process.
PyTypeObject* processor_type = NULL;

// One str per result key, indexed by ResultKey::id(): key texts live as long as the process,
// so their str objects can too, and every dict of every chunk shares them. Strong
// references, never released. Only one interpreter ever uses the module, so one cache is
// enough.
std::vector<PyObject*> key_strings;

// Runs a method's native body and turns any C++ exception escaping it into a Python
// exception: none may unwind into the interpreter. `body` returns a new reference, or NULL
// with an exception set, and so does this.
template <typename Body>
PyObject* call_native(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return NULL;
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native exception");
    return NULL;
  }
}

// Raises ValueError with an engine failure's message. Always returns NULL.
PyObject* raise_engine_failure(const std::string& message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text != NULL) {
    PyErr_SetObject(PyExc_ValueError, text);
    Py_DECREF(text);
  }
  return NULL;
}

// Checks that `self` is a PySignalProcessor (or a subtype) and takes its exclusive-use flag.
// Returns `self` as an instance (borrowed), or NULL with TypeError or RuntimeError set.
ProcessorObject* borrow(PyObject* self) {
  if (processor_type == NULL || !PyObject_TypeCheck(self, processor_type)) {
    set_cannot_convert(self, "PySignalProcessor");
    return NULL;
  }
  auto* instance = reinterpret_cast<ProcessorObject*>(self);
  if (instance->borrowed) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return NULL;
  }
  instance->borrowed = true;
  return instance;
}

// Runs `body` on the instance's processor with the exclusive-use flag taken, and clears the
// flag again whatever the outcome. `body` returns a new reference, or NULL with an exception
// set, and so does this.
template <typename Body>
PyObject* with_borrowed(PyObject* self, Body&& body) {
  ProcessorObject* instance = borrow(self);
  if (instance == NULL) return NULL;
  PyObject* result = call_native([&]() -> PyObject* { return body(processor_of(instance)); });
  instance->borrowed = false;
  return result;
}

// Returns a borrowed reference to the str of `key` (the cache owns it), or NULL with an
// exception set.
PyObject* key_string(ResultKey key) noexcept {
  const std::uint32_t id = key.id();
  if (id < key_strings.size() && key_strings[id] != NULL) return key_strings[id];
  try {
    if (id >= key_strings.size()) key_strings.resize(static_cast<std::size_t>(id) + 1, NULL);
  } catch (...) {
    PyErr_NoMemory();
    return NULL;
  }
  const std::string_view text = key.text();
  PyObject* string = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), NULL);
  if (string == NULL) return NULL;
  // Interned, so that a host indexing a dict with its own "filters:f1:filtered_sample"
  // literal usually finds the key by identity.
  PyUnicode_InternInPlace(&string);
  key_strings[id] = string;
  return string;
}

// Returns a new reference to a dict of one sample's results, or NULL with an exception set.
PyObject* sample_dict(SampleView sample) {
  // Sized for its entries up front: a pipeline's sample holds more keys than a new dict's
  // minimal table, and growing it would cost a rehash per sample (about 5% of run_chunk).
  PyObject* dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(sample.size()));
  if (dict == NULL) return NULL;
  for (const ResultEntry& entry : sample) {
    PyObject* key = key_string(entry.key);
    if (key == NULL) goto error;
    PyObject* value = PyFloat_FromDouble(entry.value);
    if (value == NULL) goto error;
    const int status = PyDict_SetItem(dict, key, value);
    Py_DECREF(value);
    if (status < 0) goto error;
  }
  return dict;

error:
  Py_DECREF(dict);
  return NULL;
}

// Returns a new reference to the tuple (results, pulse_time) of a chunk, or NULL with an
// exception set. The list is made at its final length and filled in place.
PyObject* chunk_result(const ChunkResults& results, std::optional<double> pulse) {
  const std::size_t count = results.size();
  PyObject* pulse_time = NULL;
  PyObject* result;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
  if (list == NULL) return NULL;
  for (std::size_t k = 0; k < count; ++k) {
    PyObject* dict = sample_dict(results[k]);
    if (dict == NULL) goto error;
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), dict);
  }
  pulse_time = pulse ? PyFloat_FromDouble(*pulse) : Py_NewRef(Py_None);
  if (pulse_time == NULL) goto error;
  result = PyTuple_New(2);
  if (result == NULL) goto error;
  PyTuple_SET_ITEM(result, 0, list);
  PyTuple_SET_ITEM(result, 1, pulse_time);
  return result;

error:
  Py_XDECREF(pulse_time);
  Py_DECREF(list);
  return NULL;
}

// Returns a new reference to the tuple (first, pulse_time), stealing `first`, or NULL with an
// exception set (`first` is then released).
PyObject* pair_with_pulse_time(PyObject* first, std::optional<double> pulse) {
  PyObject* pulse_time = pulse ? PyFloat_FromDouble(*pulse) : Py_NewRef(Py_None);
  PyObject* result = pulse_time == NULL ? NULL : PyTuple_New(2);
  if (result == NULL) {
    Py_XDECREF(pulse_time);
    Py_DECREF(first);
    return NULL;
  }
  PyTuple_SET_ITEM(result, 0, first);
  PyTuple_SET_ITEM(result, 1, pulse_time);
  return result;
}

// The results of run_chunk: collected natively while the chunk runs, turned into the list of
// dicts when it ends, before the chunk takes effect, so that a MemoryError on the way leaves
// the processor as it was.
class DictsCollector final : public ChunkCollector {
 public:
  DictsCollector(std::size_t samples, std::size_t entries_per_sample) { rows_.reserve(samples, entries_per_sample); }
  ~DictsCollector() override { Py_XDECREF(result_); }

  bool collect(std::size_t position, const SampleResults& results) override { return rows_.collect(position, results); }
  bool finish(std::optional<double> pulse_time) override {
    result_ = chunk_result(rows_, pulse_time);
    return result_ != NULL;
  }
  // The new reference to (results, pulse_time), handed over once.
  PyObject* take_result() { return std::exchange(result_, nullptr); }

 private:
  ChunkResults rows_;
  PyObject* result_ = NULL;
};

// Where run_chunk_columns keeps its columns: float64 NumPy arrays of the chunk's length, each
// an allocation of its own. A host that keeps one column of every chunk (the phase of a whole
// night, say) then holds that column's memory and no other, and every value an array shows
// was written: the engine fills a column with NaN when it creates it.
class NumpyColumns final : public ColumnStorage {
 public:
  NumpyColumns(std::size_t samples, PyObject* empty) : samples_(samples), empty_(empty) {}
  ~NumpyColumns() override {
    for (Array& array : arrays_) {
      PyBuffer_Release(&array.view);
      Py_DECREF(array.object);
    }
    Py_XDECREF(length_);
    Py_XDECREF(result_);
  }

  double* values() override {
    arrays_.reserve(arrays_.size() + 1);  // so that the push below cannot fail
    // The length as a Python int, made once for all the columns of the chunk.
    if (length_ == NULL && (length_ = PyLong_FromSize_t(samples_)) == NULL) return NULL;
    Array array{PyObject_CallOneArg(empty_, length_), {}};
    if (array.object == NULL) return NULL;
    if (PyObject_GetBuffer(array.object, &array.view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) {
      Py_DECREF(array.object);
      return NULL;
    }
    arrays_.push_back(array);
    return static_cast<double*>(array.view.buf);
  }

  bool finish(const ChunkColumns& columns, std::optional<double> pulse_time) override {
    const std::vector<const Column*> order = columns.in_write_order();
    PyObject* dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(order.size()));
    if (dict == NULL) return false;
    for (const Column* column : order) {
      PyObject* key = key_string(column->key);
      if (key == NULL || PyDict_SetItem(dict, key, arrays_[column->number].object) < 0) {
        Py_DECREF(dict);
        return false;
      }
    }
    result_ = pair_with_pulse_time(dict, pulse_time);
    return result_ != NULL;
  }
  PyObject* take_result() { return std::exchange(result_, nullptr); }

 private:
  struct Array {
    PyObject* object;  // strong reference
    Py_buffer view;    // held while the columns are written
  };

  std::size_t samples_;
  PyObject* empty_;            // numpy.empty, borrowed
  PyObject* length_ = NULL;    // samples_ as an int, once a column is needed
  std::vector<Array> arrays_;  // in the order of the columns
  PyObject* result_ = NULL;
};

// Returns a new reference to an instance that owns `processor`, or NULL with an exception
// set (the processor then stays with the caller, who destroys it).
PyObject* new_instance(SignalProcessor&& processor) {
  PyTypeObject* type = signal_processor_type();
  if (type == NULL) return NULL;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == NULL) return NULL;
  auto* instance = reinterpret_cast<ProcessorObject*>(self);
  instance->borrowed = false;
  new (instance->storage) SignalProcessor(std::move(processor));
  return self;
}

const Signature<1> from_config_file_signature = {"PySignalProcessor.from_config_file()", {"config_path"}, 1};
const Signature<1> run_chunk_signature = {"PySignalProcessor.run_chunk()", {"data"}, 1};
const Signature<1> run_chunk_columns_signature = {"PySignalProcessor.run_chunk_columns()", {"data"}, 1};

PyObject* from_config_file(PyObject* /*unused*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> argv;
  if (parse_arguments(from_config_file_signature, args, nargs, kwnames, argv) < 0) return NULL;
  return call_native([&]() -> PyObject* {
    std::string config_path;
    if (convert_str(argv[0], "config_path", config_path) < 0) return NULL;
    Result<SignalProcessor> built = from_config(config_path);
    if (!built) return raise_engine_failure(built.error());
    return new_instance(std::move(built).value());
  });
}

// Where a parameter's value goes: into the record, or into the copy of the processor's
// settings that the factory is given.
template <typename Described, typename Record>
auto& parameter_target(const Described& described, Record& record, SignalProcessorConfig& settings) {
  if constexpr (std::is_same_v<typename Described::RecordType, SignalProcessorConfig>) {
    return settings.*described.member;
  } else {
    return record.*described.member;
  }
}

// add_filter, add_wave_peak_detector, ...: converts the arguments into the kind's record (and
// the settings it takes from Python), then builds and registers the component as from_config
// does.
template <typename Kind>
PyObject* add_component(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature<kParameterCount<Kind>> signature = {kFullName<Kind>.data(), parameter_names<Kind>(),
                                                                 required_parameter_count<Kind>()};
  Arguments<kParameterCount<Kind>> argv;
  if (parse_arguments(signature, args, nargs, kwnames, argv) < 0) return NULL;
  return with_borrowed(self, [&](SignalProcessor& processor) -> PyObject* {
    typename Kind::Record record{};
    SignalProcessorConfig settings = processor.config();
    std::size_t position = 0;
    const bool converted = std::apply(
        [&](const auto&... described) {
          return (... &&
                  (convert(argv[position++], described.name, parameter_target(described, record, settings)) == 0));
        },
        parameters<Kind>());
    if (!converted) return NULL;
    Result<void> added = tidewell::add_component<Kind>(processor, record, settings);
    if (!added) return raise_engine_failure(added.error());
    Py_RETURN_NONE;
  });
}

PyObject* reset_index(PyObject* self, PyObject* /*unused*/) {
  return with_borrowed(self, [](SignalProcessor& processor) -> PyObject* {
    processor.reset_index();
    Py_RETURN_NONE;
  });
}

// Returns a borrowed reference to numpy.empty, imported on first use and kept for the life of
// the process (like the key strings), or NULL with an exception set. NumPy is needed by
// run_chunk_columns only, so the module itself does not import it.
PyObject* numpy_empty() {
  static PyObject* empty = NULL;
  if (empty == NULL) {
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (numpy == NULL) return NULL;
    empty = PyObject_GetAttrString(numpy, "empty");
    Py_DECREF(numpy);
  }
  return empty;
}

// Raises the exception of a chunk that was not processed (the collector has set its own).
PyObject* raise_chunk_failure(ChunkFailure failure) {
  if (failure == ChunkFailure::out_of_memory || !PyErr_Occurred()) return PyErr_NoMemory();
  return NULL;
}

PyObject* run_chunk(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> argv;
  if (parse_arguments(run_chunk_signature, args, nargs, kwnames, argv) < 0) return NULL;
  return with_borrowed(self, [&](SignalProcessor& processor) -> PyObject* {
    Samples samples;
    if (convert_samples(argv[0], "data", samples) < 0) return NULL;
    DictsCollector collector(samples.values().size(), processor.entries_per_sample());
    const ChunkRun run = processor.run_chunk(samples.values(), &collector);
    if (run.failure) return raise_chunk_failure(*run.failure);
    return collector.take_result();
  });
}

PyObject* run_chunk_columns(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> argv;
  if (parse_arguments(run_chunk_columns_signature, args, nargs, kwnames, argv) < 0) return NULL;
  return with_borrowed(self, [&](SignalProcessor& processor) -> PyObject* {
    Samples samples;
    if (convert_samples(argv[0], "data", samples) < 0) return NULL;
    PyObject* empty = numpy_empty();
    if (empty == NULL) return NULL;
    NumpyColumns storage(samples.values().size(), empty);
    ChunkColumns columns(storage, samples.values().size());
    const ChunkRun run = processor.run_chunk(samples.values(), columns);
    if (run.failure) return raise_chunk_failure(*run.failure);
    return storage.take_result();
  });
}

// The read-only properties. They take no exclusive-use flag: no Python code runs while a
// method changes the processor, so a property read from a callback of a running method
// still sees a consistent processor.

ProcessorObject* instance_of(PyObject* self) { return reinterpret_cast<ProcessorObject*>(self); }

PyObject* get_fs(PyObject* self, void* /*closure*/) {
  return PyFloat_FromDouble(processor_of(instance_of(self)).config().fs);
}

// Returns a new reference to a str of `text`, or NULL with an exception set.
PyObject* new_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), NULL);
}

// Returns a new reference to a list (else a tuple) of make(item) for every item, or NULL with
// an exception set; make returns a new reference, or NULL with an exception set.
template <typename Items, typename Make>
PyObject* new_sequence(bool list, const Items& items, Make make) {
  PyObject* sequence =
      list ? PyList_New(static_cast<Py_ssize_t>(items.size())) : PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  if (sequence == NULL) return NULL;
  for (std::size_t k = 0; k < items.size(); ++k) {
    PyObject* value = make(items[k]);
    if (value == NULL) {
      Py_DECREF(sequence);
      return NULL;
    }
    if (list) {
      PyList_SET_ITEM(sequence, static_cast<Py_ssize_t>(k), value);
    } else {
      PyTuple_SET_ITEM(sequence, static_cast<Py_ssize_t>(k), value);
    }
  }
  return sequence;
}

template <std::vector<std::string_view> (SignalProcessor::*Ids)() const>
PyObject* get_ids(PyObject* self, void* /*closure*/) {
  return call_native(
      [&]() -> PyObject* { return new_sequence(true, (processor_of(instance_of(self)).*Ids)(), new_str); });
}

// Returns a new reference to the dict that describes one component, or NULL with an
// exception set.
PyObject* component_dict(const ComponentInfo& component) {
  PyObject* keys = new_sequence(false, component.keys, [](ResultKey key) { return Py_XNewRef(key_string(key)); });
  if (keys == NULL) return NULL;
  PyObject* category = new_str(component.category);
  PyObject* kind = new_str(component.kind);
  PyObject* id = new_str(component.id);
  PyObject* dict = category == NULL || kind == NULL || id == NULL
                       ? NULL
                       : Py_BuildValue("{sOsOsOsO}", "category", category, "kind", kind, "id", id, "keys", keys);
  Py_XDECREF(category);
  Py_XDECREF(kind);
  Py_XDECREF(id);
  Py_DECREF(keys);
  return dict;
}

PyObject* get_components(PyObject* self, void* /*closure*/) {
  return call_native(
      [&]() -> PyObject* { return new_sequence(false, processor_of(instance_of(self)).components(), component_dict); });
}

PyGetSetDef properties[] = {
    {"fs", get_fs, NULL, "Sampling rate in Hz, as the configuration file gives it.", NULL},
    {"filter_ids", get_ids<&SignalProcessor::filter_ids>, NULL, "Ids of the registered filters, sorted.", NULL},
    {"detector_ids", get_ids<&SignalProcessor::detector_ids>, NULL, "Ids of the registered detectors, sorted.", NULL},
    {"trigger_ids", get_ids<&SignalProcessor::trigger_ids>, NULL, "Ids of the registered triggers, sorted.", NULL},
    {"components", get_components, NULL,
     "The registered components in the order they run: one dict per component with its category, its kind "
     "(the configuration's list name), its id and every result key it may write, in the order it writes them.",
     NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

PyObject* no_constructor(PyTypeObject* /*type*/, PyObject* /*args*/, PyObject* /*kwargs*/) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return NULL;
}

// Destroys the processor (its logger thread, if any, then ends by itself), frees the
// object and drops the reference every heap-type instance holds on its type.
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  processor_of(reinterpret_cast<ProcessorObject*>(self)).~SignalProcessor();
  type->tp_free(self);
  Py_DECREF(type);
}

template <typename Function>
PyCFunction as_method(Function function) {
  // Through void (*)(void), the one function pointer type that casts to any other without
  // a warning; the interpreter calls it back with the signature its flags name.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

// The methods in the order the class lists them: from_config_file, one add_* per component
// kind, reset_index, run_chunk, run_chunk_columns, and the end marker.
template <typename... Kinds>
std::array<PyMethodDef, sizeof...(Kinds) + 5> method_table(std::tuple<Kinds...>* /*kinds*/) {
  return {{
      {"from_config_file", as_method(from_config_file), METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
       "from_config_file(config_path)\n--\n\n"},
      {Kinds::python_method, as_method(add_component<Kinds>), METH_FASTCALL | METH_KEYWORDS,
       kTextSignature<Kinds>.data()}...,
      {"reset_index", as_method(reset_index), METH_NOARGS, "reset_index($self)\n--\n\n"},
      {"run_chunk", as_method(run_chunk), METH_FASTCALL | METH_KEYWORDS, "run_chunk($self, data)\n--\n\n"},
      {"run_chunk_columns", as_method(run_chunk_columns), METH_FASTCALL | METH_KEYWORDS,
       "run_chunk_columns($self, data)\n--\n\n"},
      {NULL, NULL, 0, NULL},
  }};
}

auto methods = method_table(static_cast<ComponentKinds*>(nullptr));

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, methods.data()},
    {Py_tp_getset, properties},
    {0, NULL},
};

// "builtins." makes __module__ "builtins"; no Py_tp_doc leaves __doc__ None; no dict or
// weak-reference offset leaves instances without either. Immutable, like the built-in
// types it poses as: methods cannot be replaced behind the instances' backs.
PyType_Spec spec = {
    .name = "builtins.PySignalProcessor",
    .basicsize = sizeof(ProcessorObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = slots,
};

}  // namespace

PyTypeObject* signal_processor_type() {
  if (processor_type == NULL) processor_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return processor_type;
}

}  // namespace tidewell::python
