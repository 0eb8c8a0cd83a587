/*
 * Opens ONNX Runtime while the program runs, through its one exported function, and wraps its C
 * API in owned handles and expected values. One process-wide Runtime holds the library and the API
 * pointer that the other functions reach through api(). That pointer can be null, which
 * Session::open tests first; the rest rely on it being there. A Session loads a model and reads
 * its input and output descriptions up front. The tensor builders make the values that run takes,
 * and read_floats views what run gives back.
 */
#include "speech/ort.hpp"

#include <onnxruntime_session_options_config_keys.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/lasting.hpp"
#include "platform/out_of_memory.hpp"
#include "platform/shared_library.hpp"

#ifndef QUORVEL_ONNXRUNTIME_SONAME
#error "the build names ONNX Runtime's SONAME"
#endif

namespace core::speech::ort {

namespace {

namespace so = platform::shared_library;

// The runtime's one entry point, from the very library sherpa-onnx loads (the
// same SONAME, found on the same path), opened on first use.
struct Entry {
  // Typed from the header's own declaration, so the pointer cannot drift from the signature this
  // code is compiled against.
  decltype(&::OrtGetApiBase) OrtGetApiBase = nullptr;
};

void fill(const so::Binder& bind, Entry& entry) { bind(entry.OrtGetApiBase, "OrtGetApiBase"); }

struct Runtime {
  // Held beside `api` because that pointer leads into the mapped library and is good only while
  // the library stays mapped. Empty when the library could not be opened.
  std::optional<so::Bound<Entry>> library;
  const OrtApi* api = nullptr;
  std::string failure;  // why there is no API
};

// Gives either an API or a failure text, not both. Lack of memory is the one case that throws
// instead of being recorded.
Runtime open_runtime() {
  Runtime out;
  auto library = so::open_table<Entry>({{QUORVEL_ONNXRUNTIME_SONAME, fill}});
  if (!library) {
    // Not mapped for lack of memory: nothing is wrong with the install, and a later call tries again.
    if (library.error().os_errno == ENOMEM) throw std::bad_alloc();
    out.failure = library.error().message();
    return out;
  }
  const OrtApiBase* base = library->table.OrtGetApiBase();
  // GetApi gives null when the loaded runtime is older than the API version the header asks for.
  out.api = base == nullptr ? nullptr : base->GetApi(ORT_API_VERSION);
  if (out.api == nullptr) {
    out.failure = "the ONNX Runtime library does not offer API version " + std::to_string(ORT_API_VERSION);
  }
  // Kept even when the API is null: the library did open, and `failure` tells what it lacks.
  out.library = std::move(*library);
  return out;
}

// Kept to the end of the process, like the runtime's own threads.
const Runtime& runtime() {
  // A static whose initialiser throws is initialised again on the next call, which is what lets a
  // bad_alloc from open_runtime be retried. A recorded failure is a finished value and stays for
  // the rest of the process. Threads that arrive during the first call wait for it.
  static platform::Lasting<const Runtime> once(open_runtime());
  return *once;
}

}  // namespace

const OrtApi* api() { return runtime().api; }

// Takes over the status: the caller must not use or release it afterwards. Since this can also
// throw bad_alloc, a raw handle should be in its owner before the next call is checked.
std::expected<void, Failure> check(OrtStatus* status) {
  if (status == nullptr) return {};
  // The message belongs to the status, so it is copied into the Failure before the status is
  // released.
  Failure f{static_cast<int>(api()->GetErrorCode(status)), api()->GetErrorMessage(status)};
  api()->ReleaseStatus(status);
  // The runtime tells memory that ran out only in its message.
  if (platform::memory::says_out_of_memory(f.message)) throw std::bad_alloc();
  return std::unexpected(std::move(f));
}

Failure failure(OrtErrorCode code, std::string message) { return {static_cast<int>(code), std::move(message)}; }

namespace {

// The core never writes to the terminal: the runtime's log lines are dropped,
// and its failures come back as statuses.
void ORT_API_CALL drop_log(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

// The default allocator belongs to the runtime and must not be released, hence the plain pointer.
std::expected<OrtAllocator*, Failure> allocator() {
  OrtAllocator* a = nullptr;
  if (auto ok = check(api()->GetAllocatorWithDefaultOptions(&a)); !ok) return std::unexpected(ok.error());
  return a;
}

// Copies a string that the runtime allocated and returns the original to the allocator it came
// from. Null becomes an empty string. When the release fails, that failure is returned and the
// copy is dropped.
std::expected<std::string, Failure> taken(OrtAllocator* a, char* text) {
  std::string out = text == nullptr ? std::string() : std::string(text);
  if (text != nullptr) {
    if (auto ok = check(api()->AllocatorFree(a, text)); !ok) return std::unexpected(ok.error());
  }
  return out;
}

// Reads the name first, then the type. An input that is not a tensor is still a success, with its
// name alone.
std::expected<InputShape, Failure> input_shape(OrtSession* session, OrtAllocator* a, std::size_t i) {
  InputShape shape;
  char* name = nullptr;
  if (auto ok = check(api()->SessionGetInputName(session, i, a, &name)); !ok) return std::unexpected(ok.error());
  auto text = taken(a, name);
  if (!text) return std::unexpected(text.error());
  shape.name = std::move(*text);
  OrtTypeInfo* raw = nullptr;
  if (auto ok = check(api()->SessionGetInputTypeInfo(session, i, &raw)); !ok) return std::unexpected(ok.error());
  Owned<OrtTypeInfo> info(raw);
  ONNXType kind = ONNX_TYPE_UNKNOWN;
  if (auto ok = check(api()->GetOnnxTypeFromTypeInfo(info.get(), &kind)); !ok) return std::unexpected(ok.error());
  // `is_tensor` stays false here. It is what tells such an input from a scalar tensor, whose
  // dimensions are empty as well.
  if (kind != ONNX_TYPE_TENSOR) return shape;
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;  // owned by `info`
  if (auto ok = check(api()->CastTypeInfoToTensorInfo(info.get(), &tensor)); !ok) return std::unexpected(ok.error());
  std::size_t count = 0;
  if (auto ok = check(api()->GetDimensionsCount(tensor, &count)); !ok) return std::unexpected(ok.error());
  // GetDimensions writes `count` entries into this buffer, so it needs its size beforehand.
  shape.dims.resize(count);
  if (auto ok = check(api()->GetDimensions(tensor, shape.dims.data(), count)); !ok) return std::unexpected(ok.error());
  shape.is_tensor = true;
  return shape;
}

}  // namespace

std::expected<Session, Failure> Session::open(const std::string& path, Threads threads) {
  // Comes before every other call, since each of them goes through this pointer. It is also where
  // the reason kept by open_runtime reaches the caller.
  if (api() == nullptr) return std::unexpected(failure(ORT_FAIL, runtime().failure));
  Session s;
  OrtEnv* env = nullptr;
  if (auto ok = check(api()->CreateEnvWithCustomLogger(drop_log, nullptr, ORT_LOGGING_LEVEL_FATAL, "diarizer", &env));
      !ok) {
    return std::unexpected(ok.error());
  }
  // The session uses the environment, so the environment must outlive it. The class declares env_
  // before session_, and members are destroyed in reverse order, which frees the session first.
  s.env_.reset(env);
  OrtSessionOptions* raw_options = nullptr;
  if (auto ok = check(api()->CreateSessionOptions(&raw_options)); !ok) return std::unexpected(ok.error());
  // Needed only until the session is created, so the options are released when this function
  // returns.
  Owned<OrtSessionOptions> options(raw_options);
  // The pool's threads block between runs instead of spinning: the caller
  // spends most of its time on features between two runs, and spinning
  // threads would burn whole cores meanwhile.
  for (OrtStatus* st : {api()->SetSessionGraphOptimizationLevel(options.get(), LAYOUT_OPTIMISATION),
                        api()->SetIntraOpNumThreads(options.get(), threads.intra),
                        api()->SetInterOpNumThreads(options.get(), threads.inter),
                        api()->AddSessionConfigEntry(options.get(), kOrtSessionOptionsConfigAllowIntraOpSpinning, "0"),
                        api()->AddSessionConfigEntry(options.get(), kOrtSessionOptionsConfigAllowInterOpSpinning, "0")}) {
    if (auto ok = check(st); !ok) return std::unexpected(ok.error());
  }
  // The runtime cannot take back a thread pool it could not start whole (it
  // waits forever on the threads it did start): the room for their stacks is
  // asked for first.
  if (!platform::memory::room_for_threads(threads.intra + threads.inter)) throw std::bad_alloc();
  OrtSession* session = nullptr;
  if (auto ok = check(api()->CreateSession(s.env_.get(), path.c_str(), options.get(), &session)); !ok) {
    return std::unexpected(ok.error());
  }
  // Owned at once, so a failure while the names are read below also frees the session. The raw
  // pointer stays usable while `s` holds it.
  s.session_.reset(session);

  auto a = allocator();
  if (!a) return std::unexpected(a.error());
  // Names and shapes are read once here, in the model's own order, so output_names() and inputs()
  // can hand out references and cannot fail later.
  std::size_t n_out = 0;
  if (auto ok = check(api()->SessionGetOutputCount(session, &n_out)); !ok) return std::unexpected(ok.error());
  for (std::size_t i = 0; i < n_out; ++i) {
    char* name = nullptr;
    if (auto ok = check(api()->SessionGetOutputName(session, i, *a, &name)); !ok) return std::unexpected(ok.error());
    auto text = taken(*a, name);
    if (!text) return std::unexpected(text.error());
    s.outputs_.push_back(std::move(*text));
  }
  std::size_t n_in = 0;
  if (auto ok = check(api()->SessionGetInputCount(session, &n_in)); !ok) return std::unexpected(ok.error());
  for (std::size_t i = 0; i < n_in; ++i) {
    auto shape = input_shape(session, *a, i);
    // One unreadable input fails the whole opening, so inputs() is never a partial list.
    if (!shape) return std::unexpected(shape.error());
    s.inputs_.push_back(std::move(*shape));
  }
  return s;
}

// Failures reported as statuses all become nothing here, but memory running out still leaves as
// bad_alloc from check.
std::optional<std::string> Session::metadata(const char* key) const {
  OrtModelMetadata* raw = nullptr;
  if (!check(api()->SessionGetModelMetadata(session_.get(), &raw))) return std::nullopt;
  Owned<OrtModelMetadata> meta(raw);
  auto a = allocator();
  if (!a) return std::nullopt;
  char* value = nullptr;
  // A key the model does not have is no error to the runtime: the call succeeds and leaves `value`
  // null.
  if (!check(api()->ModelMetadataLookupCustomMetadataMap(meta.get(), *a, key, &value)) || value == nullptr) {
    return std::nullopt;
  }
  auto text = taken(*a, value);
  if (!text) return std::nullopt;
  return *text;
}

// Names and values are paired by position, and the count is taken from `inputs`, so `input_names`
// must be at least as long.
std::expected<std::vector<Owned<OrtValue>>, Failure> Session::run(std::span<const char* const> input_names,
                                                                  std::span<const OrtValue* const> inputs,
                                                                  std::span<const char* const> output_names) {
  // Null entries ask the runtime to allocate the outputs itself; this function then owns them.
  std::vector<OrtValue*> raw(output_names.size(), nullptr);
  auto ok = check(api()->Run(session_.get(), nullptr, input_names.data(), inputs.data(), inputs.size(),
                             output_names.data(), output_names.size(), raw.data()));
  std::vector<Owned<OrtValue>> out;
  // Wrapped before the failure is returned, so outputs already filled in are released with `out`.
  // Entries still null are left alone.
  for (OrtValue* v : raw) out.emplace_back(v);
  if (!ok) return std::unexpected(ok.error());
  return out;
}

namespace {

// The common body of float_tensor and int64_tensor. `type` must be the runtime's name for T: it is
// not compared here, and it decides how large the buffer is that the values are copied into.
template <class T>
std::expected<Owned<OrtValue>, Failure> tensor_of(std::span<const T> values, std::span<const std::int64_t> shape,
                                                  ONNXTensorElementDataType type) {
  // A shape of {1, 80, 3} needs exactly 240 values. An empty shape is a scalar and needs one, and
  // a zero dimension needs none. The dimensions must be real sizes, not the -1 a model declares
  // for a dynamic one.
  std::size_t count = 1;
  for (std::int64_t d : shape) count *= static_cast<std::size_t>(d);
  if (count != values.size()) {
    return std::unexpected(failure(ORT_INVALID_ARGUMENT, "the values do not fill the tensor's shape"));
  }
  auto a = allocator();
  if (!a) return std::unexpected(a.error());
  OrtValue* raw = nullptr;
  if (auto ok = check(api()->CreateTensorAsOrtValue(*a, shape.data(), shape.size(), type, &raw)); !ok) {
    return std::unexpected(ok.error());
  }
  Owned<OrtValue> value(raw);
  // An empty tensor has nothing to copy, so its data pointer is not even asked for.
  if (!values.empty()) {
    void* data = nullptr;
    if (auto ok = check(api()->GetTensorMutableData(value.get(), &data)); !ok) return std::unexpected(ok.error());
    // Fits because the element count was matched against the shape above.
    std::memcpy(data, values.data(), values.size_bytes());
  }
  return value;
}

}  // namespace

std::expected<Owned<OrtValue>, Failure> float_tensor(std::span<const float> values,
                                                     std::span<const std::int64_t> shape) {
  return tensor_of(values, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

std::expected<Owned<OrtValue>, Failure> int64_tensor(std::span<const std::int64_t> values,
                                                     std::span<const std::int64_t> shape) {
  return tensor_of(values, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

// The view borrows its values from `value`, which must stay alive and unchanged while they are
// read; the dimensions are copies.
std::expected<FloatView, Failure> read_floats(const OrtValue* value) {
  if (value == nullptr) return std::unexpected(failure(ORT_INVALID_ARGUMENT, "the output holds no value"));
  int is_tensor = 0;
  if (auto ok = check(api()->IsTensor(value, &is_tensor)); !ok) return std::unexpected(ok.error());
  if (is_tensor == 0) return std::unexpected(failure(ORT_INVALID_ARGUMENT, "the output is not a tensor"));
  OrtTensorTypeAndShapeInfo* raw = nullptr;
  if (auto ok = check(api()->GetTensorTypeAndShape(value, &raw)); !ok) return std::unexpected(ok.error());
  Owned<OrtTensorTypeAndShapeInfo> info(raw);
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (auto ok = check(api()->GetTensorElementType(info.get(), &type)); !ok) return std::unexpected(ok.error());
  // The data pointer comes untyped, so this test is what makes the cast to float below valid.
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return std::unexpected(failure(ORT_INVALID_ARGUMENT, "the tensor's elements are not 32-bit floats"));
  }
  FloatView view;
  std::size_t dims = 0;
  if (auto ok = check(api()->GetDimensionsCount(info.get(), &dims)); !ok) return std::unexpected(ok.error());
  view.dims.resize(dims);
  if (auto ok = check(api()->GetDimensions(info.get(), view.dims.data(), dims)); !ok) return std::unexpected(ok.error());
  std::size_t count = 0;
  if (auto ok = check(api()->GetTensorShapeElementCount(info.get(), &count)); !ok) return std::unexpected(ok.error());
  // A tensor of shape {0, 4} gives its dimensions with an empty span, and one of shape {2, 3}
  // gives six values. A scalar has no dimensions but one value.
  if (count > 0) {
    void* data = nullptr;
    // The runtime's API takes a non-const value; nothing is written through it.
    if (auto ok = check(api()->GetTensorMutableData(const_cast<OrtValue*>(value), &data)); !ok) {
      return std::unexpected(ok.error());
    }
    view.values = std::span<const float>(static_cast<const float*>(data), count);
  }
  return view;
}

}  // namespace core::speech::ort
