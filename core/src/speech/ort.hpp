#pragma once
// The slice of ONNX Runtime's C API that the diarizer uses, on the runtime that
// sherpa-onnx ships: owned handles, failures as values, tensors in and out.
#include <onnxruntime_c_api.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace core::speech::ort {

// The runtime's numeric error code and its message.
struct Failure {
  int code = ORT_FAIL;
  std::string message;
};

// The C API of the version our header declares, asked once (the runtime is
// opened on first use); null when the runtime cannot be opened or when the
// loaded runtime does not offer that version.
const OrtApi* api();

// Graph optimisation up to layout changes. The runtime we load knows this
// level (3); the header we compile against predates its name.
inline constexpr GraphOptimizationLevel LAYOUT_OPTIMISATION = static_cast<GraphOptimizationLevel>(3);

struct Releaser {
  void operator()(OrtEnv* p) const { api()->ReleaseEnv(p); }
  void operator()(OrtSessionOptions* p) const { api()->ReleaseSessionOptions(p); }
  void operator()(OrtSession* p) const { api()->ReleaseSession(p); }
  void operator()(OrtValue* p) const { api()->ReleaseValue(p); }
  void operator()(OrtMemoryInfo* p) const { api()->ReleaseMemoryInfo(p); }
  void operator()(OrtTensorTypeAndShapeInfo* p) const { api()->ReleaseTensorTypeAndShapeInfo(p); }
  void operator()(OrtTypeInfo* p) const { api()->ReleaseTypeInfo(p); }
  void operator()(OrtModelMetadata* p) const { api()->ReleaseModelMetadata(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Releaser>;

// Success, or the status's code and message (the status is released either
// way).
[[nodiscard]] std::expected<void, Failure> check(OrtStatus* status);

// A failure that did not come from the runtime but is reported like its own.
Failure failure(OrtErrorCode code, std::string message);

// The shape of one input as the model declares it: -1 for a dynamic dimension.
struct InputShape {
  std::string name;
  bool is_tensor = false;
  std::vector<std::int64_t> dims;
};

// A loaded model.
class Session {
 public:
  struct Threads {
    int intra = 1;
    int inter = 1;
  };
  [[nodiscard]] static std::expected<Session, Failure> open(const std::string& path, Threads threads);

  const std::vector<std::string>& output_names() const { return outputs_; }
  const std::vector<InputShape>& inputs() const { return inputs_; }
  // The value of a custom metadata key; nothing when absent or when the
  // metadata cannot be read.
  std::optional<std::string> metadata(const char* key) const;

  // Runs with the given named inputs and gives the named outputs in order.
  [[nodiscard]]
  std::expected<std::vector<Owned<OrtValue>>, Failure> run(std::span<const char* const> input_names,
                                                           std::span<const OrtValue* const> inputs,
                                                           std::span<const char* const> output_names);

 private:
  Owned<OrtEnv> env_;
  Owned<OrtSession> session_;
  std::vector<std::string> outputs_;
  std::vector<InputShape> inputs_;
};

// A tensor owned by the runtime's allocator, holding a copy of the values.
// Zero-element tensors are made this way too: the runtime refuses to wrap an
// empty buffer of ours.
[[nodiscard]]
std::expected<Owned<OrtValue>, Failure> float_tensor(std::span<const float> values,
                                                     std::span<const std::int64_t> shape);
[[nodiscard]]
std::expected<Owned<OrtValue>, Failure> int64_tensor(std::span<const std::int64_t> values,
                                                     std::span<const std::int64_t> shape);

// A float tensor's values and dimensions; a failure when the value is not a
// tensor of 32-bit floats.
struct FloatView {
  std::span<const float> values;
  std::vector<std::int64_t> dims;
};
[[nodiscard]] std::expected<FloatView, Failure> read_floats(const OrtValue* value);

}  // namespace core::speech::ort
