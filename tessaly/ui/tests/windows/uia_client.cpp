// Reads a window's accessible tree through UI Automation, the way a screen reader does from
// another process. (It does not press: wine 8 lacks UiaGetPatternProvider, and calling it ends
// the process.)
//
// usage: uia_client.exe HWND
//
// Prints one line per element, indented by depth: its localized control type and name; buttons
// add "enabled" or "disabled". (Wine 8 passes no pattern's properties, such as a progress bar's
// value, to another process.) A failure prints
// "failed: <what>" and ends with exit status 2; a failed step through the tree adds a line
// "failures: ...". Each call that waits for another process is named on standard error before
// it is made, so that a client that hangs says where.
#include <windows.h>

#include <ole2.h>
#include <uiautomationcore.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

DECLARE_HANDLE(HUIANODE);

constexpr PROPERTYID NAME = 30005;
constexpr PROPERTYID LOCALIZED_CONTROL_TYPE = 30004;
constexpr PROPERTYID IS_ENABLED = 30010;

enum ConditionType { ConditionType_True = 0 };
struct UiaCondition {
    ConditionType type;
};
enum TreeScope { TreeScope_Element = 1 };
enum AutomationElementMode { AutomationElementMode_Full = 1 };
struct UiaCacheRequest {
    UiaCondition* view_condition;
    TreeScope scope;
    PROPERTYID* properties;
    int property_count;
    PATTERNID* patterns;
    int pattern_count;
    AutomationElementMode mode;
};

// The client side of UI Automation's flat functions: mingw-w64 has no import library for them.
struct Api {
    HRESULT(WINAPI* node_from_handle)(HWND, HUIANODE*);
    HRESULT(WINAPI* get_property_value)(HUIANODE, PROPERTYID, VARIANT*);
    HRESULT(WINAPI* navigate)
    (HUIANODE, NavigateDirection, UiaCondition*, UiaCacheRequest*, SAFEARRAY**, BSTR*);
    BOOL(WINAPI* node_from_variant)(VARIANT*, HUIANODE*);
    BOOL(WINAPI* node_release)(HUIANODE);
};

// On standard error at once, for the test that ends a client that hangs.
void trace(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::fflush(stderr);
}

template <typename F>
bool look_up(HMODULE module, const char* name, F& function) {
    function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return function != nullptr;
}

std::string utf8(const wchar_t* text, int length) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, result.data(), size, nullptr, nullptr);
    return result;
}

// As Python's repr would quote it, for the few characters the window's texts hold.
std::string quoted(const std::string& text) {
    std::string result = "'";
    for (char c : text)
        result += c == '\n' ? std::string("\\n") : std::string(1, c);
    return result + "'";
}

class Client {
public:
    explicit Client(const Api& api) : api_(api) {}

    std::string text(HUIANODE node, PROPERTYID property) {
        VARIANT value;
        VariantInit(&value);
        std::string result;
        trace("UiaGetPropertyValue " + std::to_string(property));
        if (SUCCEEDED(api_.get_property_value(node, property, &value)) && value.vt == VT_BSTR)
            result = utf8(value.bstrVal, static_cast<int>(SysStringLen(value.bstrVal)));
        VariantClear(&value);
        return result;
    }

    VARIANT value(HUIANODE node, PROPERTYID property) {
        VARIANT value;
        VariantInit(&value);
        trace("UiaGetPropertyValue " + std::to_string(property));
        api_.get_property_value(node, property, &value);
        return value;
    }

    // The next node in `direction`, or null.
    HUIANODE step(HUIANODE node, NavigateDirection direction) {
        UiaCondition everything{ConditionType_True};
        UiaCacheRequest request{&everything, TreeScope_Element,         nullptr, 0, nullptr,
                                0,           AutomationElementMode_Full};
        SAFEARRAY* data = nullptr;
        BSTR structure = nullptr;
        HUIANODE result = nullptr;
        trace("UiaNavigate " + std::to_string(static_cast<int>(direction)));
        const HRESULT hr = api_.navigate(node, direction, &everything, &request, &data, &structure);
        if (FAILED(hr))
            failures_ += "navigate " + std::to_string(static_cast<long>(hr)) + "; ";
        if (SUCCEEDED(hr) && data != nullptr) {
            LONG index[2] = {0, 0};
            VARIANT first;
            VariantInit(&first);
            if (SUCCEEDED(SafeArrayGetElement(data, index, &first)))
                api_.node_from_variant(&first, &result);
        }
        if (data != nullptr)
            SafeArrayDestroy(data);
        SysFreeString(structure);
        return result;
    }

    void walk(HUIANODE node, int depth) {
        const std::string type = text(node, LOCALIZED_CONTROL_TYPE);
        const std::string name = text(node, NAME);
        std::string line =
            std::string(static_cast<std::size_t>(depth) * 2, ' ') + type + " " + quoted(name);
        if (type == "button") {
            VARIANT enabled = value(node, IS_ENABLED);
            line += enabled.vt == VT_BOOL && enabled.boolVal ? " enabled" : " disabled";
        }
        std::printf("%s\n", line.c_str());
        for (HUIANODE child = step(node, NavigateDirection_FirstChild); child != nullptr;) {
            walk(child, depth + 1);
            HUIANODE next = step(child, NavigateDirection_NextSibling);
            api_.node_release(child);
            child = next;
        }
    }

    const std::string& failures() const { return failures_; }

private:
    const Api& api_;
    std::string failures_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("failed: usage: uia_client HWND\n");
        return 2;
    }
    trace("CoInitializeEx");
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Api api{};
    HMODULE module = LoadLibraryW(L"uiautomationcore.dll");
    if (module == nullptr || !look_up(module, "UiaNodeFromHandle", api.node_from_handle) ||
        !look_up(module, "UiaGetPropertyValue", api.get_property_value) ||
        !look_up(module, "UiaNavigate", api.navigate) ||
        !look_up(module, "UiaHUiaNodeFromVariant", api.node_from_variant) ||
        !look_up(module, "UiaNodeRelease", api.node_release)) {
        std::printf("failed: uiautomationcore.dll lacks a function\n");
        return 2;
    }
    const auto hwnd = reinterpret_cast<HWND>(std::strtoull(argv[1], nullptr, 10));
    HUIANODE root = nullptr;
    trace("UiaNodeFromHandle");
    if (HRESULT hr = api.node_from_handle(hwnd, &root); FAILED(hr) || root == nullptr) {
        std::printf("failed: UiaNodeFromHandle %ld\n", static_cast<long>(hr));
        return 2;
    }
    Client client(api);
    client.walk(root, 0);
    if (!client.failures().empty())
        std::printf("failures: %s\n", client.failures().c_str());
    std::fflush(stdout);
    trace("UiaNodeRelease");
    api.node_release(root);
    trace("done");
    return 0;
}
