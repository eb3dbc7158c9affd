// The Windows side of desktop duplication: DXGI output duplication on the
// monitor's own adapter, read back through a staging texture.
#include "capture/dxgi.hpp"

#include <d3d11.h>
#include <dxgi1_2.h>

#include "capture/os_error_win32.hpp"

namespace zelk::capture::dxgi {
namespace {

// One COM reference, released on every way out.
template <class T>
class Com {
 public:
  // Holds at most one reference. Moving transfers it and empties the source, and copying is
  // deleted so a reference is never released twice.
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Com& operator=(Com&& other) noexcept {
    reset();
    p_ = std::exchange(other.p_, nullptr);
    return *this;
  }
  ~Com() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // The held reference is released before its address is handed out, so an out-parameter call
  // never leaks the previous object.
  T** put() {
    reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A call that reports success but returns no object is a failure too.
CaptureError failure(HRESULT hr) { return win32::os_error(FAILED(hr) ? hr : E_POINTER); }

// copy_to_staging works on the surface returned by the last acquire_next_frame and then drops it.
// release_frame gives the frame back to DXGI, and map_staging reads what the last copy put into
// the staging texture.
class DxgiPort final : public DuplicationPort {
 public:
  DxgiPort(Com<IDXGIOutput1> output, Com<ID3D11Device> device, Com<ID3D11DeviceContext> context)
      : output_(std::move(output)), device_(std::move(device)), context_(std::move(context)) {}

  Result<Duplicated, CaptureError> duplicate_output() override {
    Com<IDXGIOutputDuplication> duplication;
    HRESULT hr = output_->DuplicateOutput(device_.get(), duplication.put());
    if (FAILED(hr) || !duplication) return fail(failure(hr));
    DXGI_OUTDUPL_DESC desc{};
    duplication->GetDesc(&desc);
    D3D11_TEXTURE2D_DESC texture{};
    // The staging texture takes the duplication's current mode size in BGRA and is CPU-readable,
    // so a frame of that mode can be copied into it whole.
    texture.Width = desc.ModeDesc.Width;
    texture.Height = desc.ModeDesc.Height;
    texture.MipLevels = 1;
    texture.ArraySize = 1;
    texture.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    texture.SampleDesc.Count = 1;
    texture.SampleDesc.Quality = 0;
    texture.Usage = D3D11_USAGE_STAGING;
    texture.BindFlags = 0;
    texture.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    texture.MiscFlags = 0;
    Com<ID3D11Texture2D> staging;
    hr = device_->CreateTexture2D(&texture, nullptr, staging.put());
    if (FAILED(hr) || !staging) return fail(failure(hr));
    // The members change only after both objects exist, so a failure leaves the port as it was.
    duplication_ = std::move(duplication);
    staging_ = std::move(staging);
    return Duplicated{texture.Width, texture.Height};
  }

  void release_duplication() override {
    // The frame surface goes before the duplication that produced it.
    resource_.reset();
    duplication_.reset();
  }

  Result<FrameInfo, CaptureError> acquire_next_frame(std::uint32_t timeout_ms) override {
    DXGI_OUTDUPL_FRAME_INFO info{};
    // put releases any surface still held from an earlier frame. A timeout or lost access comes
    // back as the DXGI error code.
    const HRESULT hr = duplication_->AcquireNextFrame(timeout_ms, &info, resource_.put());
    if (FAILED(hr)) return fail(win32::os_error(hr));
    return FrameInfo{.last_present_time = info.LastPresentTime.QuadPart,
                     .last_mouse_update_time = info.LastMouseUpdateTime.QuadPart,
                     .pointer_visible = info.PointerPosition.Visible != FALSE,
                     .pointer_x = info.PointerPosition.Position.x,
                     .pointer_y = info.PointerPosition.Position.y,
                     .pointer_shape_buffer_size = info.PointerShapeBufferSize,
                     .has_resource = static_cast<bool>(resource_)};
  }

  Result<void, CaptureError> copy_to_staging() override {
    Com<ID3D11Texture2D> texture;
    // The surface is released right after the query, whether or not it succeeded; the texture
    // keeps its own reference for the copy.
    const HRESULT hr = resource_->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(texture.put()));
    resource_.reset();
    if (FAILED(hr) || !texture) return fail(failure(hr));
    // The copy is only queued on the context; map_staging's Map waits for it to finish.
    context_->CopyResource(staging_.get(), texture.get());
    return {};
  }

  void release_resource() override { resource_.reset(); }

  Result<PointerShapeInfo, CaptureError> pointer_shape(std::span<std::uint8_t> buffer) override {
    DXGI_OUTDUPL_POINTER_SHAPE_INFO info{};
    UINT required = 0;
    // The shape goes straight into the caller's buffer. A buffer that is too small fails with the
    // DXGI error, and the required size is not passed on.
    const HRESULT hr = duplication_->GetFramePointerShape(static_cast<UINT>(buffer.size()), buffer.data(), &required,
                                                          &info);
    if (FAILED(hr)) return fail(win32::os_error(hr));
    return PointerShapeInfo{.type = info.Type, .width = info.Width, .height = info.Height, .pitch = info.Pitch,
                            .hotspot_x = info.HotSpot.x, .hotspot_y = info.HotSpot.y};
  }

  Result<void, CaptureError> release_frame() override {
    // The surface reference is dropped before ReleaseFrame, so no texture of the frame outlives
    // it.
    resource_.reset();
    const HRESULT hr = duplication_->ReleaseFrame();
    if (FAILED(hr)) return fail(win32::os_error(hr));
    return {};
  }

  Result<Mapped, CaptureError> map_staging() override {
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // Map with no flags blocks until the copy has finished, and the pointer stays valid until
    // unmap_staging.
    const HRESULT hr = context_->Map(staging_.get(), 0, D3D11_MAP_READ, 0, &mapped);
    if (FAILED(hr)) return fail(win32::os_error(hr));
    return Mapped{static_cast<const std::uint8_t*>(mapped.pData), mapped.RowPitch};
  }

  void unmap_staging() override { context_->Unmap(staging_.get(), 0); }

 private:
  // Released in reverse: the frame, the duplication, the staging texture,
  // then the context, device and output.
  Com<IDXGIOutput1> output_;
  Com<ID3D11Device> device_;
  Com<ID3D11DeviceContext> context_;
  Com<ID3D11Texture2D> staging_;
  Com<IDXGIOutputDuplication> duplication_;
  // The acquired frame's surface, held from acquire_next_frame until copy_to_staging,
  // release_resource or release_frame.
  Com<IDXGIResource> resource_;
};

// D3D11CreateDevice on the adapter: hardware feature level 11.0 or nothing.
Result<std::pair<Com<ID3D11Device>, Com<ID3D11DeviceContext>>, CaptureError> create_device(IDXGIAdapter* adapter) {
  // With an explicit adapter the driver type must be UNKNOWN. Only level 11.0 is asked for, so an
  // adapter without it fails.
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0};
  Com<ID3D11Device> device;
  Com<ID3D11DeviceContext> context;
  const HRESULT hr = ::D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, levels, 1, D3D11_SDK_VERSION,
                                         device.put(), nullptr, context.put());
  if (FAILED(hr) || !device || !context) return fail(failure(hr));
  return std::pair{std::move(device), std::move(context)};
}

}  // namespace

Result<std::unique_ptr<DuplicationPort>, CaptureError> open_port(const media::DisplayOutput& monitor) {
  Com<IDXGIFactory1> factory;
  HRESULT hr = ::CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(factory.put()));
  if (FAILED(hr) || !factory) return fail(failure(hr));
  Com<IDXGIAdapter1> adapter1;
  // EnumAdapters1 and EnumOutputs take the monitor's indices directly, and an index past the end
  // fails with the DXGI code.
  hr = factory->EnumAdapters1(monitor.adapter, adapter1.put());
  if (FAILED(hr) || !adapter1) return fail(failure(hr));
  Com<IDXGIOutput> output;
  hr = adapter1->EnumOutputs(monitor.output, output.put());
  if (FAILED(hr) || !output) return fail(failure(hr));
  DXGI_OUTPUT_DESC desc{};
  if (hr = output->GetDesc(&desc); FAILED(hr)) return fail(failure(hr));
  // A detached output gives NotAttached rather than a DXGI error.
  if (!desc.AttachedToDesktop) return fail(CaptureError::not_attached(monitor.name));
  Com<IDXGIOutput1> output1;
  // IDXGIOutput1 is the interface that offers DuplicateOutput.
  hr = output->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(output1.put()));
  if (FAILED(hr) || !output1) return fail(failure(hr));
  Com<IDXGIAdapter> adapter;
  // The device is made on this adapter, the one the output belongs to.
  hr = adapter1->QueryInterface(__uuidof(IDXGIAdapter), reinterpret_cast<void**>(adapter.put()));
  if (FAILED(hr) || !adapter) return fail(failure(hr));
  auto device = create_device(adapter.get());
  if (!device) return fail(std::move(device.error()));
  return std::make_unique<DxgiPort>(std::move(output1), std::move(device->first), std::move(device->second));
}

}  // namespace zelk::capture::dxgi
