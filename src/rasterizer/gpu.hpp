#pragma once
// A small GPU interface in the shape of WebGPU, with the one backend this program ships: a
// deterministic CPU implementation. The compositor and the rasterizer speak only to this
// interface, so a hardware backend can be put behind it without touching them, and the web canvas
// module compiles the same code.
//
// What it offers is what compositing needs and nothing more:
//  - an instance that lists adapters and picks one by name or by power preference;
//  - a device and queue with the default WebGPU limits (largest 2D texture 8192 pixels, largest
//    buffer 2^28 bytes, 8 vertex buffers, 4 bind groups) and two optional features;
//  - RGBA textures with 8 bits per channel, unsigned normalized, not sRGB, one mip level, one
//    sample; written through the queue with any row stride;
//  - the one quad pipeline: six vertices drawing an affine-mapped rectangle of a source texture,
//    scaled by an opacity and optionally cut by an erase texture, blended premultiplied
//    source-over (source × 1 + destination × (1 − source alpha)), inside a scissor rectangle;
//  - render passes that load or clear their target;
//  - texture-to-buffer copies whose rows are padded to 256 bytes, buffers mapped for reading with
//    a callback, and polling with a time-out.
//
// The CPU backend runs each command buffer when it is submitted, so polling only delivers the
// map callbacks. Its quad program fetches texels exactly on the exact-copy path and otherwise
// samples bilinearly with clamping to the edge; every result is a function of the inputs alone.
//
// Choosing the adapter (see select_adapter):
//   TOVANA_GPU_ADAPTER  a part of the adapter's name, compared without regard to letter case;
//                       when set, the first adapter whose name contains it is used, or none.
//   TOVANA_GPU_POWER    "low-power" or "high-performance": the power preference of the default
//                       request when TOVANA_GPU_ADAPTER is unset; anything else means none.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tovana::rasterizer::gpu {

inline constexpr const char* kAdapterVariable = "TOVANA_GPU_ADAPTER";
inline constexpr const char* kPowerPreferenceVariable = "TOVANA_GPU_POWER";

// Buffer copies of textures need each row to start at a multiple of this.
inline constexpr std::uint32_t kCopyBytesPerRowAlignment = 256;

// A failure of the GPU interface; its text is what callers show.
struct GpuError {
  std::string message;
  friend bool operator==(const GpuError&, const GpuError&) = default;
};

enum class PowerPreference { None, LowPower, HighPerformance };

struct AdapterInfo {
  std::string name;
  PowerPreference power = PowerPreference::None;  // what the adapter is best at
  friend bool operator==(const AdapterInfo&, const AdapterInfo&) = default;
};

struct Features {
  bool clear_texture = false;
  bool pipeline_cache = false;
  friend bool operator==(const Features&, const Features&) = default;
};

struct Limits {
  std::uint32_t max_texture_dimension_2d = 8192;
  std::uint64_t max_buffer_size = 268'435'456;
  std::uint32_t max_vertex_buffers = 8;
  std::uint32_t max_bind_groups = 4;
  std::uint32_t max_inter_stage_shader_variables = 16;
  friend bool operator==(const Limits&, const Limits&) = default;
};

struct RequestAdapterOptions {
  PowerPreference power = PowerPreference::None;
  bool force_fallback_adapter = false;
};

struct DeviceDescriptor {
  std::string label;
  Features required_features;
  Limits required_limits;
};

// The CPU backend's device state; shared by every object made from the device.
struct DeviceState;
struct TextureState;
struct BufferState;

enum TextureUsage : std::uint32_t {
  kTextureCopySrc = 1,
  kTextureCopyDst = 2,
  kTextureBinding = 4,
  kTextureStorageBinding = 8,
  kTextureRenderAttachment = 16,
};

enum BufferUsage : std::uint32_t {
  kBufferMapRead = 1,
  kBufferCopyDst = 2,
  kBufferUniform = 4,
};

struct TextureDescriptor {
  std::string label;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t usage = 0;  // TextureUsage bits
};

// A 2D RGBA8 texture. Copies share it; destroy() frees its texels at once, before the last copy
// goes.
class Texture {
 public:
  Texture() = default;
  std::uint32_t width() const;
  std::uint32_t height() const;
  std::uint32_t usage() const;
  const std::string& label() const;
  void destroy();
  bool valid() const { return state_ != nullptr; }

  // The texels, width × 4 bytes per row. This is the CPU backend's storage binding: the vector
  // renderer writes through it. Empty after destroy().
  std::span<std::uint8_t> storage() const;

  // Marks the texels as all transparent (0, 0, 0, 0) outside the given rectangles (x, y, width,
  // height), which lets the backend skip them when the texture is drawn. Writers through
  // storage() that know where they wrote call it.
  void set_content(std::span<const std::array<std::uint32_t, 4>> parts) const;
  // Rectangles outside of which every texel is known to be transparent.
  std::vector<std::array<std::uint32_t, 4>> content_parts() const;

 private:
  friend class Device;
  friend class TextureView;
  friend class Queue;
  friend class CommandEncoder;
  friend class RenderPass;
  explicit Texture(std::shared_ptr<TextureState> state) : state_(std::move(state)) {}
  std::shared_ptr<TextureState> state_;
};

// The default view of a texture: all of it.
class TextureView {
 public:
  TextureView() = default;
  explicit TextureView(const Texture& texture) : state_(texture.state_) {}
  Texture texture() const { return Texture(state_); }

 private:
  friend class RenderPass;
  friend class CommandEncoder;
  std::shared_ptr<TextureState> state_;
};

struct BufferDescriptor {
  std::string label;
  std::uint64_t size = 0;
  std::uint32_t usage = 0;  // BufferUsage bits
  bool mapped_at_creation = false;
};

// A buffer. map_read's callback runs from Device::poll once the buffer's last use is done.
class Buffer {
 public:
  Buffer() = default;
  std::uint64_t size() const;
  const std::string& label() const;
  using MapCallback = std::function<void(tl::expected<void, GpuError>)>;
  void map_read(MapCallback callback) const;
  // The whole buffer while it is mapped; empty otherwise.
  std::span<const std::uint8_t> mapped_range() const;
  void unmap() const;
  void destroy();

 private:
  friend class Device;
  friend class Queue;
  friend class CommandEncoder;
  friend class RenderPass;
  explicit Buffer(std::shared_ptr<BufferState> state) : state_(std::move(state)) {}
  std::shared_ptr<BufferState> state_;
};

enum class FilterMode { Nearest, Linear };

struct SamplerDescriptor {
  std::string label;
  FilterMode mag_filter = FilterMode::Linear;
  FilterMode min_filter = FilterMode::Linear;
  FilterMode mipmap_filter = FilterMode::Nearest;
  float lod_min_clamp = 0;
  float lod_max_clamp = 32;
  // Addressing is always clamp to edge; there is no comparison and no anisotropy.
};

struct Sampler {
  SamplerDescriptor descriptor;
};

// The uniforms of one quad draw: five vectors of four 32-bit floats, 80 bytes.
struct DrawUniforms {
  std::array<float, 4> linear{};              // a, b, c, d
  std::array<float, 4> translation_source{};  // e, f, source width, source height
  std::array<float, 4> target_options{};      // target width, height, opacity, erase applies
  std::array<float, 4> format_options{};      // 0, exact copy, 0, 0
  std::array<float, 4> sampling_options{};    // first source pixel x, y, texture width, height
  std::array<std::uint8_t, 80> bytes() const;
  static DrawUniforms from_bytes(std::span<const std::uint8_t, 80> bytes);
};
static_assert(sizeof(DrawUniforms) == 80);

// Bind group 0 of the quad pipeline: source texture, erase texture, sampler, uniforms.
struct BindGroupLayout {
  std::string label;
};
struct BindGroup {
  std::string label;
  TextureView source;
  TextureView erase;
  Sampler sampler;
  Buffer uniforms;  // holds one DrawUniforms
};

enum class BlendMode {
  PremultipliedSourceOver,  // colour and alpha: source × 1 + destination × (1 − source alpha)
  Replace,
};

// The one quad pipeline: no vertex buffers, a triangle list, no culling, no depth, one sample.
struct RenderPipelineDescriptor {
  std::string label;
  BindGroupLayout layout;
  BlendMode blend = BlendMode::PremultipliedSourceOver;
};
struct RenderPipeline {
  RenderPipelineDescriptor descriptor;
};

enum class LoadOp { Load, Clear };
struct Color {
  double r = 0, g = 0, b = 0, a = 0;
};
struct RenderPassDescriptor {
  std::string label;
  TextureView target;
  LoadOp load = LoadOp::Load;
  Color clear_value;
};

class CommandBuffer {
 public:
  CommandBuffer() = default;

 private:
  friend class CommandEncoder;
  friend class RenderPass;
  friend class Queue;
  std::vector<std::function<void()>> steps_;
};

class RenderPass {
 public:
  void set_pipeline(const RenderPipeline& pipeline);
  void set_bind_group(std::uint32_t index, const BindGroup& group);
  void set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                        std::uint32_t height);
  // Only the quad is drawn: 6 vertices, 1 instance.
  void draw(std::uint32_t vertex_count, std::uint32_t instance_count);
  void end();

 private:
  friend class CommandEncoder;
  RenderPass(CommandBuffer* commands, RenderPassDescriptor descriptor);
  CommandBuffer* commands_;
  RenderPassDescriptor descriptor_;
  std::optional<RenderPipeline> pipeline_;
  std::optional<BindGroup> group_;
  std::array<std::uint32_t, 4> scissor_{};
  bool ended_ = false;
};

class CommandEncoder {
 public:
  explicit CommandEncoder(std::string label) : label_(std::move(label)) {}
  // Begins a pass; the pass must end before the encoder is finished.
  RenderPass begin_render_pass(RenderPassDescriptor descriptor);
  // Copies width × height texels from the texture's origin into the buffer at offset, rows
  // bytes_per_row apart. Refused when bytes_per_row is not a multiple of 256 or too small, when
  // the buffer is too small, or when the usages do not allow it.
  tl::expected<void, GpuError> copy_texture_to_buffer(const Texture& source, const Buffer& buffer,
                                                      std::uint64_t offset,
                                                      std::uint32_t bytes_per_row,
                                                      std::uint32_t width, std::uint32_t height);
  CommandBuffer finish() { return std::move(commands_); }

 private:
  std::string label_;
  CommandBuffer commands_;
};

using SubmissionIndex = std::uint64_t;

class Queue {
 public:
  Queue() = default;
  // Writes width × height texels at (x, y), reading rows bytes_per_row apart from data.
  tl::expected<void, GpuError> write_texture(const Texture& texture, std::uint32_t x,
                                             std::uint32_t y, std::span<const std::uint8_t> data,
                                             std::uint32_t bytes_per_row,
                                             std::uint32_t rows_per_image, std::uint32_t width,
                                             std::uint32_t height) const;
  void write_buffer(const Buffer& buffer, std::uint64_t offset,
                    std::span<const std::uint8_t> data) const;
  SubmissionIndex submit(CommandBuffer commands) const;

 private:
  friend class Adapter;
  explicit Queue(std::shared_ptr<DeviceState> device) : device_(std::move(device)) {}
  std::shared_ptr<DeviceState> device_;
};

class Device {
 public:
  Device() = default;
  const Limits& limits() const;
  const Features& features() const;

  Texture create_texture(const TextureDescriptor& descriptor) const;
  Buffer create_buffer(const BufferDescriptor& descriptor) const;
  Buffer create_buffer_init(std::string label, std::span<const std::uint8_t> contents,
                            std::uint32_t usage) const;
  Sampler create_sampler(const SamplerDescriptor& descriptor) const { return {descriptor}; }
  BindGroupLayout create_bind_group_layout(std::string label) const { return {std::move(label)}; }
  RenderPipeline create_render_pipeline(RenderPipelineDescriptor descriptor) const {
    return {std::move(descriptor)};
  }
  BindGroup create_bind_group(std::string label, const BindGroupLayout& layout, TextureView source,
                              TextureView erase, Sampler sampler, Buffer uniforms) const;

  // Waits until the submission (or every submission) is done, at most timeout, and runs the map
  // callbacks that became due.
  tl::expected<void, GpuError> poll(std::optional<SubmissionIndex> wait_for,
                                    std::chrono::milliseconds timeout) const;

 private:
  friend class Adapter;
  explicit Device(std::shared_ptr<DeviceState> state) : state_(std::move(state)) {}
  std::shared_ptr<DeviceState> state_;
};

class Adapter {
 public:
  const AdapterInfo& info() const { return info_; }
  Features features() const { return {true, false}; }
  Limits limits() const { return {}; }
  // Refused when a required feature is not offered or a required limit exceeds the adapter's.
  tl::expected<std::pair<Device, Queue>, GpuError> request_device(
      const DeviceDescriptor& descriptor) const;

 private:
  friend class Instance;
  explicit Adapter(AdapterInfo info) : info_(std::move(info)) {}
  AdapterInfo info_;
};

class Instance {
 public:
  // The default instance: the CPU backend's one adapter.
  Instance();
  // An instance offering these adapters, all served by the CPU backend (for tests).
  static Instance with_adapters(std::vector<AdapterInfo> adapters);

  std::vector<Adapter> enumerate_adapters() const;
  // The adapter best matching the power preference; the first one when there is no preference.
  std::optional<Adapter> request_adapter(const RequestAdapterOptions& options) const;

 private:
  std::vector<AdapterInfo> adapters_;
};

// The environment, by variable name; std::getenv by default.
using Environment = std::function<std::optional<std::string>(std::string_view)>;
std::optional<std::string> process_environment(std::string_view name);

// The adapter the environment asks for (see the variables at the top).
std::optional<Adapter> select_adapter(const Instance& instance,
                                      const Environment& environment = process_environment);

}  // namespace tovana::rasterizer::gpu
