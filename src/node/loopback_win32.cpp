// System sound on Windows: the default playback device in WASAPI loopback
// mode. The Core Audio interfaces are called through their method tables
// (slot numbers of the published interfaces), each capture on a thread of
// its own with COM initialised for it, so that a capture lives and dies on
// one thread.
#include <objbase.h>
#include <windows.h>

#include <cstring>
#include <thread>

#include "base/format.h"
#include "node/loopback.h"

namespace lv::node {
namespace {

constexpr GUID kClsidMMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
constexpr GUID kIidIMMDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
constexpr GUID kIidIAudioClient = {0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
constexpr GUID kIidIAudioCaptureClient = {0xC8ADBD64, 0xE71E, 0x48A0, {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};

// Method slots. IUnknown's Release is 2 in every interface.
constexpr int kRelease = 2;
constexpr int kGetDefaultAudioEndpoint = 4;  // IMMDeviceEnumerator
constexpr int kActivate = 3;                 // IMMDevice
constexpr int kInitialize = 3;               // IAudioClient
constexpr int kGetMixFormat = 8;
constexpr int kStart = 10;
constexpr int kStop = 11;
constexpr int kGetService = 14;
constexpr int kGetBuffer = 3;  // IAudioCaptureClient
constexpr int kReleaseBuffer = 4;
constexpr int kGetNextPacketSize = 5;

constexpr DWORD kClsctxAll = 23;
constexpr int kRender = 0;   // eRender
constexpr int kConsole = 0;  // eConsole
constexpr int kSharedMode = 0;
constexpr DWORD kStreamFlagsLoopback = 0x00020000;

// Calls method `slot` of the COM object `object`, which is also its first
// argument.
template <class R = HRESULT, class... Args>
R ComCall(void* object, int slot, Args... args) {
  using Method = R(STDMETHODCALLTYPE*)(void*, Args...);
  void** table = *static_cast<void***>(object);
  return reinterpret_cast<Method>(table[slot])(object, args...);
}

Error ComErr(std::string_view step, HRESULT result) {
  if (result >= 0) return {};
  return Errorf("%s 失敗（HRESULT 0x%08X）", step, static_cast<uint32_t>(result));
}

void ReleaseObject(void*& object) {
  if (object != nullptr) ComCall<ULONG>(object, kRelease);
  object = nullptr;
}

// Runs `task` on a new thread with COM initialised (multithreaded), and
// uninitialises it after.
void OnCOMThread(std::function<void()> task) {
  std::thread([task = std::move(task)] {
    const HRESULT initialised = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    task();
    if (initialised >= 0) CoUninitialize();
  }).detach();
}

class WasapiLoopback final : public LoopbackDevice, public LoopbackPackets {
 public:
  ~WasapiLoopback() override { Close(); }

  static Result<std::unique_ptr<LoopbackDevice>> Open() {
    auto capture = std::make_unique<WasapiLoopback>();
    LV_TRY(capture->OpenSteps());
    return std::unique_ptr<LoopbackDevice>(std::move(capture));
  }

  const SampleLayout& layout() const override { return layout_; }
  LoopbackPackets& packets() override { return *this; }

  Error Start() override {
    LV_TRY(ComErr("初始化 loopback",
                  ComCall(client_, kInitialize, kSharedMode, kStreamFlagsLoopback, LONGLONG{kLoopbackBufferDuration},
                          LONGLONG{0}, static_cast<const void*>(format_), static_cast<const GUID*>(nullptr))));
    LV_TRY(ComErr("取得擷取介面", ComCall(client_, kGetService, &kIidIAudioCaptureClient, &capture_)));
    return ComErr("開始擷取", ComCall(client_, kStart));
  }

  Result<uint32_t> NextPacketSize() override {
    UINT32 frames = 0;
    LV_TRY(ComErr("查詢封包", ComCall(capture_, kGetNextPacketSize, &frames)));
    return uint32_t{frames};
  }

  Result<Packet> GetBuffer() override {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    LV_TRY(ComErr("取得緩衝", ComCall(capture_, kGetBuffer, &data, &frames, &flags, static_cast<UINT64*>(nullptr),
                                      static_cast<UINT64*>(nullptr))));
    return Packet{data, frames, flags};
  }

  void ReleaseBuffer(uint32_t frames) override { ComCall(capture_, kReleaseBuffer, UINT32{frames}); }

 private:
  Error OpenSteps() {
    LV_TRY(ComErr("建立音訊裝置列舉器", CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, kClsctxAll,
                                                         kIidIMMDeviceEnumerator, &enumerator_)));
    LV_TRY(ComErr("取得預設播放裝置", ComCall(enumerator_, kGetDefaultAudioEndpoint, kRender, kConsole, &device_)));
    LV_TRY(ComErr("啟用音訊用戶端",
                  ComCall(device_, kActivate, &kIidIAudioClient, kClsctxAll, static_cast<void*>(nullptr), &client_)));
    LV_TRY(ComErr("讀取混音格式", ComCall(client_, kGetMixFormat, &format_)));
    // The wave format record, read by its fixed offsets.
    MixFormat mix;
    std::memcpy(&mix.format_tag, format_ + 0, 2);
    std::memcpy(&mix.channels, format_ + 2, 2);
    std::memcpy(&mix.samples_per_sec, format_ + 4, 4);
    std::memcpy(&mix.bits_per_sample, format_ + 14, 2);
    LV_ASSIGN_OR_RETURN(layout_, ClassifyMixFormat(mix));
    return {};
  }

  // Closing twice is harmless.
  void Close() {
    if (capture_ != nullptr) ComCall(client_, kStop);
    ReleaseObject(capture_);
    ReleaseObject(client_);
    ReleaseObject(device_);
    ReleaseObject(enumerator_);
    if (format_ != nullptr) CoTaskMemFree(format_);
    format_ = nullptr;
    layout_ = {};
  }

  void* enumerator_ = nullptr;
  void* device_ = nullptr;
  void* client_ = nullptr;
  void* capture_ = nullptr;
  uint8_t* format_ = nullptr;  // the system's record, freed with CoTaskMemFree
  SampleLayout layout_;
};

LoopbackCapturer& Capturer() {
  static LoopbackCapturer capturer([] {
    LoopbackPlatform platform;
    platform.open = WasapiLoopback::Open;
    platform.on_thread = OnCOMThread;
    return platform;
  }());
  return capturer;
}

}  // namespace

bool LoopbackAvailable() { return Capturer().Available(); }

Result<int> StartLoopbackCapture() { return Capturer().Start(); }

std::shared_ptr<proc::OwnedHandle> TakePendingLoopback() { return Capturer().TakePending(); }

void AttachPendingLoopback(proc::Command& command) { Capturer().AttachPending(command); }

}  // namespace lv::node
