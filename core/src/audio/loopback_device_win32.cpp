// Loopback recording on Windows: the default render endpoint opened in WASAPI
// shared mode with the loopback flag, in its mix format. The thread is in the
// COM multithreaded apartment for as long as the device lives.
#include <initguid.h>  // defines the GUIDs below in this file

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <objbase.h>

#include <cstring>

#include <fmt/format.h>

#include "audio/loopback_device.hpp"
#include "system/win32_support.hpp"

namespace zelk::audio {
namespace {

// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, spelled out: ksmedia.h is more than this needs.
constexpr GUID kSubtypeIeeeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr CLSID kMmDeviceEnumerator = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
constexpr REFERENCE_TIME kBufferDuration = 1'000'000;  // 100 ms in 100 ns units

// The system's text for the HRESULT and the HRESULT itself: "<message>
// (0x88890008)", or the HRESULT alone when the system has no text for it.
AudioError com_failure(HRESULT hr) {
  const auto code = static_cast<std::uint32_t>(hr);
  const std::string message = system::win32::message_for(code);
  return AudioError{SystemFailure{message.empty() ? fmt::format("0x{:08X}", code)
                                                  : fmt::format("{} (0x{:08X})", message, code)}};
}

template <class T>
void release(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

class WasapiLoopback final : public LoopbackDevice {
 public:
  WasapiLoopback() { (void)::CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~WasapiLoopback() override {
    release(capture_);
    release(client_);
    release(device_);
    release(enumerator_);
    ::CoUninitialize();
  }

  Result<void, AudioError> open() {
    HRESULT hr = ::CoCreateInstance(kMmDeviceEnumerator, nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                    reinterpret_cast<void**>(&enumerator_));
    if (FAILED(hr)) return fail(com_failure(hr));
    hr = enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, &device_);
    if (FAILED(hr)) return fail(com_failure(hr));
    hr = device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client_));
    if (FAILED(hr)) return fail(com_failure(hr));
    WAVEFORMATEX* mix = nullptr;
    hr = client_->GetMixFormat(&mix);
    if (FAILED(hr)) return fail(com_failure(hr));
    format_.rate = mix->nSamplesPerSec;
    format_.channels = mix->nChannels;
    bool is_float = mix->wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
    if (mix->wFormatTag == WAVE_FORMAT_EXTENSIBLE && mix->cbSize >= 22) {
      const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mix);
      is_float = std::memcmp(&ext->SubFormat, &kSubtypeIeeeFloat, sizeof(GUID)) == 0;
    }
    format_.kind = is_float ? SampleKind::Float32 : mix->wBitsPerSample == 16 ? SampleKind::Int16 : SampleKind::Other;
    hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, kBufferDuration, 0, mix, nullptr);
    ::CoTaskMemFree(mix);
    if (FAILED(hr)) return fail(com_failure(hr));
    // A format the caller refuses gets no further.
    if (format_.kind == SampleKind::Other) return {};
    hr = client_->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture_));
    if (FAILED(hr)) return fail(com_failure(hr));
    return {};
  }

  const MixFormat& format() const override { return format_; }

  Result<void, AudioError> start() override { return check(client_->Start()); }
  Result<void, AudioError> stop() override { return check(client_->Stop()); }

  Result<std::uint32_t, AudioError> next_packet_size() override {
    UINT32 frames = 0;
    if (auto r = check(capture_->GetNextPacketSize(&frames)); !r) return fail(r.error());
    return frames;
  }

  Result<CapturedPacket, AudioError> get_buffer() override {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    if (auto r = check(capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr)); !r) return fail(r.error());
    return CapturedPacket{data, frames, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0};
  }

  Result<void, AudioError> release_buffer(std::uint32_t frames) override {
    return check(capture_->ReleaseBuffer(frames));
  }

 private:
  static Result<void, AudioError> check(HRESULT hr) {
    if (FAILED(hr)) return fail(com_failure(hr));
    return {};
  }

  IMMDeviceEnumerator* enumerator_ = nullptr;
  IMMDevice* device_ = nullptr;
  IAudioClient* client_ = nullptr;
  IAudioCaptureClient* capture_ = nullptr;
  MixFormat format_;
};

}  // namespace

Result<std::unique_ptr<LoopbackDevice>, AudioError> open_loopback_device() {
  auto device = std::make_unique<WasapiLoopback>();
  if (auto opened = device->open(); !opened) return fail(opened.error());
  return std::unique_ptr<LoopbackDevice>(std::move(device));
}

}  // namespace zelk::audio
