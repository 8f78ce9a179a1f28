// The updater window as UI Automation clients see it: one in another process reads the ready
// panel's names, control types and states; one in this process presses Start through the Invoke
// pattern and reads the progress bar's range, where wine's UI Automation cannot. Needs a display
// (under wine, an X server); skips itself without one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tessaly_ui/updater_window.h"
#include "testing/run_client_windows.h"
#include "testing/scoped_platform.h"
#include "trellis/backends/sdl.h"
#include "trellis/backends/uia_patterns.h"
#include "trellis/backends/uia_provider.h"

// After our own headers: it defines macros (TRANSPARENT) that clash with their names.
#include <windows.h>

#include <ole2.h>
#include <uiautomationcore.h>

namespace tessaly::testing_ui {
namespace {

using trellis::IInvokeProvider;
using trellis::INVOKE_PROVIDER_IID;
using trellis::IRangeValueProvider;
using trellis::RANGE_VALUE_PROVIDER_IID;

constexpr PROPERTYID NAME = 30005;
constexpr PROPERTYID CONTROL_TYPE = 30003;
constexpr PATTERNID INVOKE = 10000;
constexpr PATTERNID RANGE_VALUE = 10003;
constexpr HRESULT ELEMENT_NOT_AVAILABLE = static_cast<HRESULT>(0x80040201);

template <typename T>
T* query(IUnknown* object, const GUID& iid) {
    void* result = nullptr;
    return object != nullptr && SUCCEEDED(object->QueryInterface(iid, &result))
               ? static_cast<T*>(result)
               : nullptr;
}

std::string name_of(IRawElementProviderSimple* element) {
    VARIANT value;
    VariantInit(&value);
    std::string result = "?";
    if (SUCCEEDED(element->GetPropertyValue(NAME, &value)) && value.vt == VT_BSTR) {
        result.clear();
        for (const wchar_t* c = value.bstrVal; *c != 0; ++c)
            result += static_cast<char>(*c);
    }
    VariantClear(&value);
    return result;
}

// The window's top-level elements by name, each a new reference.
std::vector<std::pair<std::string, IRawElementProviderSimple*>>
children_of(IRawElementProviderSimple* root) {
    std::vector<std::pair<std::string, IRawElementProviderSimple*>> result;
    auto* fragment = query<IRawElementProviderFragment>(root, IID_IRawElementProviderFragment);
    IRawElementProviderFragment* child = nullptr;
    if (fragment != nullptr)
        fragment->Navigate(NavigateDirection_FirstChild, &child);
    while (child != nullptr) {
        auto* simple = query<IRawElementProviderSimple>(child, IID_IRawElementProviderSimple);
        result.emplace_back(name_of(simple), simple);
        IRawElementProviderFragment* next = nullptr;
        child->Navigate(NavigateDirection_NextSibling, &next);
        child->Release();
        child = next;
    }
    if (fragment != nullptr)
        fragment->Release();
    return result;
}

// Our own window with the title: other tests may show theirs on the same desktop.
HWND own_window(const std::wstring& title) {
    struct Search {
        std::wstring title;
        HWND found = nullptr;
    } search{title};
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND hwnd, LPARAM data) -> BOOL {
            auto& s = *reinterpret_cast<Search*>(data);
            wchar_t text[256] = {};
            GetWindowTextW(hwnd, text, 256);
            if (s.title != text)
                return TRUE;
            s.found = hwnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The client is built beside this test.
std::string client_path() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string result = path;
    return result.substr(0, result.find_last_of("\\/") + 1) + "uia_client.exe";
}

// A client that takes longer, here or under wine on a busy machine, is stuck: it is ended, and
// its case fails with the call it was waiting for.
constexpr std::chrono::seconds CLIENT_LIMIT{20};

// What the client printed, ending with its exit status where that is not 0; `failure` says why
// the client did not end by itself, naming the last call it made.
std::string run_client(HWND window, std::string& failure) {
    const std::string command =
        "\"" + client_path() + "\" " + std::to_string(reinterpret_cast<std::uintptr_t>(window));
    testing_support::ClientRun run = testing_support::run_client(command, CLIENT_LIMIT);
    std::string output = std::move(run.output);
    if (!run.failure.empty())
        failure = run.failure + "; its calls so far:\n" + run.errors;
    else if (*run.exit_code != 0)
        output += "exit status " + std::to_string(*run.exit_code) + "\n";
    // Text mode on the client's side may have written CR LF.
    std::erase(output, '\r');
    std::erase(failure, '\r');
    return output;
}

// Wine 8's RPC runtime can lose the wake-up that ends RpcServerUnregisterIf(..., wait): when the
// last stub of an interface goes while a call on that interface is still being counted out on
// another thread, the thread that released the stub waits for ever, and it does so holding COM's
// lock on interface registrations, so every later marshal in this process (each answer to
// WM_GETOBJECT among them) waits behind it. UI Automation under wine makes and drops stubs of its
// private node and provider interfaces for nearly every call of a client in another process, and
// the client's next call (or its final release) can come before the server thread has counted
// the last one out: on a busy machine, a client then hangs now and then. One table-strong marshal
// of each interface, kept for the life of this process, keeps both registered, so the
// unregistering path is never taken while clients call.
class WineUiaInterfaces {
public:
    // Once per process; whether both are held (outside wine, where the interfaces do not
    // exist, there is nothing to hold).
    static bool hold() {
        static const bool held = [] {
            const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
            if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr)
                return true;
            // The marshals live in this thread's apartment, which must outlast every client.
            const HRESULT initialized = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            if (FAILED(initialized) && initialized != RPC_E_CHANGED_MODE)
                return false;
            using NodeFromProvider = HRESULT(WINAPI*)(IRawElementProviderSimple*, IUnknown**);
            const auto node_from_provider =
                reinterpret_cast<NodeFromProvider>(reinterpret_cast<void*>(
                    GetProcAddress(LoadLibraryW(L"uiautomationcore.dll"), "UiaNodeFromProvider")));
            static Placeholder placeholder;
            IUnknown* node = nullptr;
            if (node_from_provider == nullptr || FAILED(node_from_provider(&placeholder, &node)))
                return false;
            // IWineUiaNode::get_provider, its first method after IUnknown's three.
            using GetProvider = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, int, IUnknown**);
            const auto get_provider =
                reinterpret_cast<GetProvider>((*reinterpret_cast<void***>(node))[3]);
            IUnknown* provider = nullptr;
            if (FAILED(get_provider(node, 0, &provider)))
                return false;
            return marshal(WINE_UIA_NODE_IID, node) && marshal(WINE_UIA_PROVIDER_IID, provider);
        }();
        return held;
    }

private:
    static constexpr GUID WINE_UIA_NODE_IID = {
        0xbccb6799, 0xd831, 0x4057, {0xbd, 0x50, 0x64, 0x25, 0x82, 0x3f, 0xf1, 0xa3}};
    static constexpr GUID WINE_UIA_PROVIDER_IID = {
        0x57865755, 0x6c05, 0x4522, {0x98, 0xdf, 0x4c, 0xa6, 0x58, 0xb7, 0x68, 0xef}};

    // A provider of nothing, for a node of this process's own.
    class Placeholder final : public IRawElementProviderSimple {
    public:
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** result) override {
            if (result == nullptr)
                return E_POINTER;
            *result = iid == IID_IUnknown || iid == IID_IRawElementProviderSimple ? this : nullptr;
            return *result != nullptr ? S_OK : E_NOINTERFACE;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
        ULONG STDMETHODCALLTYPE Release() override { return 1; }
        HRESULT STDMETHODCALLTYPE get_ProviderOptions(ProviderOptions* result) override {
            *result = ProviderOptions_ServerSideProvider;
            return S_OK;
        }
        HRESULT STDMETHODCALLTYPE GetPatternProvider(PATTERNID, IUnknown** result) override {
            *result = nullptr;
            return S_OK;
        }
        HRESULT STDMETHODCALLTYPE GetPropertyValue(PROPERTYID, VARIANT* result) override {
            VariantInit(result);
            return S_OK;
        }
        HRESULT STDMETHODCALLTYPE
        get_HostRawElementProvider(IRawElementProviderSimple** result) override {
            *result = nullptr;
            return S_OK;
        }
    };

    // Never released: the stub has to stay until the process ends.
    static bool marshal(const GUID& iid, IUnknown* object) {
        IStream* stream = nullptr;
        return SUCCEEDED(CreateStreamOnHGlobal(nullptr, TRUE, &stream)) &&
               SUCCEEDED(CoMarshalInterface(stream, iid, object, MSHCTX_LOCAL, nullptr,
                                            MSHLFLAGS_TABLESTRONG));
    }
};

class WindowUiaTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(WineUiaInterfaces::hold()) << "wine's UI Automation interfaces cannot be held";
        auto platform = trellis::SdlPlatform::create();
        if (!platform)
            GTEST_SKIP() << "no display: " << platform.error().debug_text();
        guard_.emplace(std::move(*platform));
        auto window = UpdaterWindow::create();
        ASSERT_TRUE(window.has_value()) << window.error().debug_text();
        window_.emplace(std::move(*window));
        window_->set_current_version("1.2.0");
        window_->set_new_version("1.3.0");
        ASSERT_TRUE(window_->native_window().show().has_value());
        hwnd_ = own_window(L"Orvane Firmware Update");
        ASSERT_NE(hwnd_, nullptr);
    }

    // Runs the client while the window's event loop answers it; the loop ends when it has.
    std::string serve_client() {
        std::string output;
        std::string failure;
        std::thread client([&] {
            output = run_client(hwnd_, failure);
            (void)guard_->platform().post([this] { (void)window_->native_window().hide(); });
        });
        auto ran = guard_->platform().run_event_loop();
        client.join();
        EXPECT_TRUE(ran.has_value());
        EXPECT_EQ(failure, "") << "output so far:\n" << output;
        return output;
    }

    std::optional<testing_support::ScopedPlatform> guard_;
    std::optional<UpdaterWindow> window_;
    HWND hwnd_ = nullptr;
};

TEST_F(WindowUiaTest, AClientInAnotherProcessReadsTheReadyPanel) {
    EXPECT_EQ(serve_client(), "window 'Orvane Firmware Update'\n"
                              "  button '' enabled\n"
                              "  text 'Press Start to update Orvane'\n"
                              "  text 'Updating version'\n"
                              "  text '1.2.0'\n"
                              "  text 'to'\n"
                              "  text '1.3.0'\n"
                              "  button 'Start' enabled\n"
                              "  button 'Exit' enabled\n");
}

TEST_F(WindowUiaTest, AClientInAnotherProcessReadsStatesAndTheProgress) {
    window_->set_state(UpdateState::Updating);
    window_->set_status("Erasing...");
    window_->set_indeterminate(false);
    window_->set_progress(0.25f);
    EXPECT_EQ(serve_client(), "window 'Orvane Firmware Update'\n"
                              "  button '' enabled\n"
                              "  text '1/4 Erasing...'\n"
                              "  progress bar ''\n"
                              "  button 'Start' disabled\n"
                              "  button 'Exit' disabled\n");
}

// Wine 8's UI Automation cannot reach a provider's patterns (UiaGetPatternProvider is a stub
// there), so this client in the test's own process uses the provider as UI Automation would.
TEST_F(WindowUiaTest, TheProviderPressesStartReportsTheProgressAndOutlivesTheWindow) {
    int clicks = 0;
    window_->on_start_clicked([&] { ++clicks; });
    auto* root = static_cast<IRawElementProviderSimple*>(trellis::UiaProvider::root_element(hwnd_));
    ASSERT_NE(root, nullptr);

    auto children = children_of(root);
    ASSERT_FALSE(children.empty());
    IRawElementProviderSimple* start = nullptr;
    for (auto& [name, element] : children)
        if (name == "Start")
            start = element;
    ASSERT_NE(start, nullptr);
    IUnknown* pattern = nullptr;
    ASSERT_EQ(start->GetPatternProvider(INVOKE, &pattern), S_OK);
    auto* invoke = query<IInvokeProvider>(pattern, INVOKE_PROVIDER_IID);
    ASSERT_NE(invoke, nullptr);
    EXPECT_EQ(invoke->Invoke(), S_OK);
    invoke->Release();
    pattern->Release();
    IUnknown* none = nullptr;
    EXPECT_EQ(start->GetPatternProvider(RANGE_VALUE, &none), S_OK);
    EXPECT_EQ(none, nullptr) << "a button has no range";

    window_->set_state(UpdateState::Updating);
    window_->set_indeterminate(false);
    window_->set_progress(0.25f);
    for (auto& [name, element] : children_of(root)) {
        VARIANT type;
        VariantInit(&type);
        element->GetPropertyValue(CONTROL_TYPE, &type);
        if (type.vt == VT_I4 && type.lVal == 50012) { // a progress bar
            IUnknown* range_pattern = nullptr;
            ASSERT_EQ(element->GetPatternProvider(RANGE_VALUE, &range_pattern), S_OK);
            auto* range = query<IRangeValueProvider>(range_pattern, RANGE_VALUE_PROVIDER_IID);
            ASSERT_NE(range, nullptr);
            double value = 0.0;
            double maximum = 0.0;
            BOOL read_only = FALSE;
            EXPECT_EQ(range->get_Value(&value), S_OK);
            EXPECT_EQ(range->get_Maximum(&maximum), S_OK);
            EXPECT_EQ(range->get_IsReadOnly(&read_only), S_OK);
            EXPECT_EQ(value, 0.25);
            EXPECT_EQ(maximum, 1.0);
            EXPECT_TRUE(read_only);
            range->Release();
            range_pattern->Release();
        }
        element->Release();
    }

    // The press was posted: the loop runs it, then ends.
    (void)guard_->platform().post([this] { (void)window_->native_window().hide(); });
    ASSERT_TRUE(guard_->platform().run_event_loop().has_value());
    EXPECT_EQ(clicks, 1);

    // A client may hold an element longer than the window lives.
    window_.reset();
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(start->GetPropertyValue(NAME, &value), ELEMENT_NOT_AVAILABLE);
    for (auto& [name, element] : children)
        element->Release();
    root->Release();
}

} // namespace
} // namespace tessaly::testing_ui
