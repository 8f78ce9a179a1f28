#include "stack_trace.h"

#include <windows.h>

#include <dbghelp.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "pe_symbols.h"
#include "support/backends/win32.h"

namespace support::detail {
namespace {

// Older systems refuse a capture whose skipped and captured frames add up to 63 or more.
constexpr std::size_t MAX_CAPTURED_FRAMES = 62;

// For modules without a symbol table of their own (the system's), DbgHelp names what they
// export. It is loaded only when a trace is described, and only if the system has it: a fatal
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

struct Module {
    HMODULE handle;
    std::wstring path;
    std::uintptr_t offset; // of the address into the module
};

// The module that holds `address`.
std::optional<Module> module_at(void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return std::nullopt;
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    return Module{module, std::wstring(path, length),
                  reinterpret_cast<std::uintptr_t>(address) -
                      reinterpret_cast<std::uintptr_t>(module)};
}

std::string file_name(const std::wstring& path) {
    std::wstring_view name(path);
    if (const auto slash = name.find_last_of(L"\\/"); slash != std::wstring_view::npos)
        name.remove_prefix(slash + 1);
    return win32::narrow(name).value_or("?");
}

// The symbol tables of the modules met so far, read from their files once.
class ModuleSymbols {
public:
    static ModuleSymbols& instance() {
        static ModuleSymbols symbols;
        return symbols;
    }

    std::optional<std::string> function_at(const Module& module) {
        if (module.offset > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
        std::lock_guard lock(mutex_);
        auto known = tables_.find(module.handle);
        if (known == tables_.end())
            known = tables_.emplace(module.handle, read_table(module.path)).first;
        return known->second.function_at(static_cast<std::uint32_t>(module.offset));
    }

private:
    static PeSymbols read_table(const std::wstring& path) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return {};
        PeSymbols symbols;
        LARGE_INTEGER size{};
        HANDLE mapping = GetFileSizeEx(file, &size) && size.QuadPart > 0
                             ? CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr)
                             : nullptr;
        if (mapping != nullptr) {
            if (const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)) {
                symbols = PeSymbols::parse(std::span(static_cast<const std::byte*>(view),
                                                     static_cast<std::size_t>(size.QuadPart)));
                UnmapViewOfFile(view);
            }
            CloseHandle(mapping);
        }
        CloseHandle(file);
        return symbols;
    }

    std::mutex mutex_;
    std::map<HMODULE, PeSymbols> tables_;
};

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
        const std::optional<Module> module = module_at(inside_call);
        std::optional<std::string> name;
        if (module)
            name = ModuleSymbols::instance().function_at(*module);
        if (!name)
            name = Symbols::instance().name_at(inside_call);
        text += fmt::format("{:2}# ", i);
        text += name ? *name : fmt::format("{}", address);
        if (module)
            text += fmt::format(" in {}+{:#x}", file_name(module->path), module->offset + 1);
        text.push_back('\n');
    }
    return text;
}

} // namespace support::detail
