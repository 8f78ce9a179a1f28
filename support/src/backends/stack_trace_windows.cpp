#include "stack_trace.h"

#include <windows.h>

#include <dbghelp.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "support/backends/win32.h"

namespace support::detail {
namespace {

// Older systems refuse a capture whose skipped and captured frames add up to 63 or more.
constexpr std::size_t MAX_CAPTURED_FRAMES = 62;

// DbgHelp is loaded only when a trace is described, and only if the system has it: a fatal
// error must not fail for want of symbols. Its functions are not thread-safe, so every call
// goes through one lock.
class Symbols {
public:
    static Symbols& instance() {
        static Symbols symbols;
        return symbols;
    }

    // The function's name at `address`, or nothing.
    std::optional<std::string> name_at(void* address) {
        std::lock_guard lock(mutex_);
        if (!ready_)
            return std::nullopt;
        struct {
            SYMBOL_INFOW info;
            wchar_t name[MAX_SYM_NAME];
        } symbol{};
        symbol.info.SizeOfStruct = sizeof(SYMBOL_INFOW);
        symbol.info.MaxNameLen = MAX_SYM_NAME;
        DWORD64 displacement = 0;
        if (!from_address_(process_, reinterpret_cast<DWORD64>(address), &displacement,
                           &symbol.info) ||
            symbol.info.NameLen == 0)
            return std::nullopt;
        return win32::narrow(std::wstring_view(symbol.info.Name, symbol.info.NameLen));
    }

private:
    Symbols() {
        HMODULE library = LoadLibraryW(L"dbghelp.dll");
        if (library == nullptr)
            return;
        auto initialize = reinterpret_cast<decltype(&SymInitializeW)>(
            reinterpret_cast<void*>(GetProcAddress(library, "SymInitializeW")));
        auto set_options = reinterpret_cast<decltype(&SymSetOptions)>(
            reinterpret_cast<void*>(GetProcAddress(library, "SymSetOptions")));
        from_address_ = reinterpret_cast<decltype(&SymFromAddrW)>(
            reinterpret_cast<void*>(GetProcAddress(library, "SymFromAddrW")));
        if (initialize == nullptr || set_options == nullptr || from_address_ == nullptr)
            return;
        set_options(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_FAIL_CRITICAL_ERRORS);
        process_ = GetCurrentProcess();
        ready_ = initialize(process_, nullptr, TRUE) != FALSE;
    }

    std::mutex mutex_;
    bool ready_ = false;
    HANDLE process_ = nullptr;
    decltype(&SymFromAddrW) from_address_ = nullptr;
};

// The file name of the module that holds `address`, and the address's offset into it.
std::optional<std::pair<std::string, std::uintptr_t>> module_at(void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return std::nullopt;
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    std::wstring_view name(path, length);
    if (const auto slash = name.find_last_of(L"\\/"); slash != std::wstring_view::npos)
        name.remove_prefix(slash + 1);
    return std::pair{win32::narrow(name).value_or("?"),
                     reinterpret_cast<std::uintptr_t>(address) -
                         reinterpret_cast<std::uintptr_t>(module)};
}

} // namespace

std::vector<void*> capture_stack(std::size_t skip, std::size_t max_depth) noexcept {
    try {
        // One more to leave out this function's own frame.
        const std::size_t skipped = std::min(skip + 1, MAX_CAPTURED_FRAMES);
        const std::size_t wanted = std::min(max_depth, MAX_CAPTURED_FRAMES - skipped);
        std::vector<void*> frames(wanted);
        const USHORT count = CaptureStackBackTrace(
            static_cast<DWORD>(skipped), static_cast<DWORD>(wanted), frames.data(), nullptr);
        frames.resize(count);
        // Past the thread's first frame some systems go on into whatever lies on the stack.
        frames.erase(std::find(frames.begin(), frames.end(), nullptr), frames.end());
        return frames;
    } catch (...) {
        return {};
    }
}

std::string describe_stack(std::span<void* const> frames) {
    std::string text;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        void* address = frames[i];
        // A return address points just past its call; the byte before it lies inside the
        // calling function, whose name is wanted.
        void* inside_call = static_cast<char*>(address) - 1;
        const std::optional<std::string> name = Symbols::instance().name_at(inside_call);
        const auto module = module_at(inside_call);
        text += fmt::format("{:2}# ", i);
        text += name ? *name : fmt::format("{}", address);
        if (module)
            text += fmt::format(" in {}+{:#x}", module->first, module->second + 1);
        text.push_back('\n');
    }
    return text;
}

} // namespace support::detail
