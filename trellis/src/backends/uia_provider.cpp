/*
 * Lets UI Automation reach a native window's accessible objects through COM providers, and reports
 * changes to those objects as UI Automation events. attach hangs a shared State on the HWND as a
 * window property and replaces the window procedure. A WM_GETOBJECT for the root, or root_element,
 * starts the watcher and hands out the root Element. Each Element holds only its object id and the
 * State, and takes a fresh view for every request. On any other thread, that view is posted to the
 * UI thread and awaited under the State's mutex. The watcher's callback calls raise, which maps
 * each change through uia::events. The destructor unhooks the window, marks the State detached,
 * wakes any waiters and releases the cached elements.
 */
#include "trellis/backends/uia_provider.h"

#include <windows.h>

#include <ole2.h>
#include <uiautomationcore.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "trellis/accessible_changes.h"
#include "trellis/backends/uia_patterns.h"
#include "uia_mapping.h"

namespace trellis {
namespace {

constexpr HRESULT ELEMENT_NOT_AVAILABLE = static_cast<HRESULT>(0x80040201);
constexpr HRESULT INVALID_OPERATION = static_cast<HRESULT>(0x80131509);
// What UI Automation passes in a WM_GETOBJECT that asks for the provider.
constexpr LONG ROOT_OBJECT_ID = -25;
// The window property under which the State pointer lives; window_procedure and root_element read
// it back.
constexpr const wchar_t* STATE_PROPERTY = L"trellis.uia";

// UI Automation's flat functions. mingw-w64 has no import library for them (and its header
// does not compile as C++), so they are looked up; a missing one is simply not called.
struct UiaApi {
    // Each pointer stays null when the DLL or that export is missing, and every caller checks for
    // null before calling.
    LRESULT(WINAPI* return_raw_element_provider)
    (HWND, WPARAM, LPARAM, IRawElementProviderSimple*) = nullptr;
    HRESULT(WINAPI* host_provider_from_hwnd)(HWND, IRawElementProviderSimple**) = nullptr;
    HRESULT(WINAPI* raise_property_changed)
    (IRawElementProviderSimple*, PROPERTYID, VARIANT, VARIANT) = nullptr;
    HRESULT(WINAPI* raise_automation_event)(IRawElementProviderSimple*, EVENTID) = nullptr;
    HRESULT(WINAPI* raise_structure_changed)
    (IRawElementProviderSimple*, int, int*, int) = nullptr;
    BOOL(WINAPI* clients_are_listening)() = nullptr;
};

template <typename F>
void look_up(HMODULE module, const char* name, F& function) {
    // GetProcAddress returns a generic FARPROC, so it is cast through void* to the exact function
    // type; a missing export leaves null.
    function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

const UiaApi& uia_api() {
    // Resolved once through a function-local static, whose initialisation C++ makes thread-safe.
    // The library is not unloaded here, so the pointers stay valid.
    static const UiaApi api = [] {
        UiaApi result;
        HMODULE module = LoadLibraryW(L"uiautomationcore.dll");
        // If the load fails, every pointer is null and all flat calls are skipped.
        if (module == nullptr)
            return result;
        look_up(module, "UiaReturnRawElementProvider", result.return_raw_element_provider);
        look_up(module, "UiaHostProviderFromHwnd", result.host_provider_from_hwnd);
        look_up(module, "UiaRaiseAutomationPropertyChangedEvent", result.raise_property_changed);
        look_up(module, "UiaRaiseAutomationEvent", result.raise_automation_event);
        look_up(module, "UiaRaiseStructureChangedEvent", result.raise_structure_changed);
        look_up(module, "UiaClientsAreListening", result.clients_are_listening);
        return result;
    }();
    return api;
}

// Wine 8 has UiaRaiseStructureChangedEvent as a stub that ends the process when called.
bool under_wine() {
    static const bool wine = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

BSTR to_bstr(const std::string& text) {
    // The first call, with a null buffer, measures the UTF-16 length; "é" (two UTF-8 bytes)
    // measures 1. An empty string measures 0, gets an empty BSTR and skips the second call.
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(length));
    // Allocation failure returns a null BSTR.
    if (result != nullptr && length > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result, length);
    return result;
}

// Leaves `out` VT_EMPTY for none.
void to_variant(const uia::Value& value, VARIANT& out) {
    // VariantInit sets VT_EMPTY, and a monostate matches no branch below, so none stays empty. A
    // BSTR filled in here belongs to the caller, who frees it with VariantClear.
    VariantInit(&out);
    if (const bool* flag = std::get_if<bool>(&value)) {
        out.vt = VT_BOOL;
        out.boolVal = *flag ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (const int* number = std::get_if<int>(&value)) {
        out.vt = VT_I4;
        out.lVal = *number;
    } else if (const double* real = std::get_if<double>(&value)) {
        out.vt = VT_R8;
        out.dblVal = *real;
    } else if (const std::string* text = std::get_if<std::string>(&value)) {
        out.vt = VT_BSTR;
        out.bstrVal = to_bstr(*text);
    }
}

SAFEARRAY* runtime_id(std::uint32_t id) {
    // Builds {APPEND_RUNTIME_ID, id}, which UI Automation completes with the host window's part.
    // Object 7 gives {APPEND_RUNTIME_ID, 7}, the same pair that raise builds for structure events.
    SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, 2);
    if (array == nullptr)
        return nullptr;
    LONG index = 0;
    int part = uia::APPEND_RUNTIME_ID;
    SafeArrayPutElement(array, &index, &part);
    index = 1;
    part = static_cast<int>(id);
    SafeArrayPutElement(array, &index, &part);
    return array;
}

class Element;

} // namespace

// Shared through shared_ptr by the provider, every Element and every posted job, so it outlives
// the provider for as long as UI Automation holds elements. The mutex guards attached, elements
// and each PendingView.
struct UiaProvider::State : std::enable_shared_from_this<State> {
    Platform* platform = nullptr;
    NativeWindow* window = nullptr;
    HWND hwnd = nullptr;
    WNDPROC previous = nullptr;
    // The thread that called attach; view() compares the calling thread against it.
    DWORD ui_thread = 0;

    std::mutex mutex;
    std::condition_variable answered;
    // Cleared only by the provider's destructor. After that, element() returns null, view()
    // returns nothing and waiting threads wake.
    bool attached = true;
    // One provider per object, made when first asked for; released on detaching.
    std::map<std::uint32_t, Element*> elements;

    // UI thread only.
    AccessibleObjects objects;
    std::unique_ptr<AccessibleWatcher> watcher;

    bool is_attached() {
        std::lock_guard lock(mutex);
        return attached;
    }

    // A snapshot plus the window's id; its find refuses objects that lie outside the window.
    struct View {
        AccessibleSnapshot snapshot;
        std::uint32_t window_id = 0;
        const AccessibleObject* find(std::uint32_t id) const;
    };
    std::optional<View> view();
    View view_on_ui_thread();
    Element* element(std::uint32_t id, bool root);
    void watch();
    void raise(const AccessibleSnapshot& after, const std::vector<AccessibleEvent>& changes);
};

namespace {

using State = UiaProvider::State;

// One object of the window's accessible tree as UI Automation sees it. It knows its object by
// number and asks the window afresh for each request, so it never answers from a stale tree.
class Element final : public IRawElementProviderSimple,
                      public IRawElementProviderFragment,
                      public IRawElementProviderFragmentRoot,
                      public IInvokeProvider,
                      public IRangeValueProvider {
public:
    // The single starting reference is kept by the elements map; element() adds the caller's
    // reference on top of it.
    Element(std::shared_ptr<State> state, std::uint32_t id, bool root)
        : state_(std::move(state)), id_(id), root_(root) {}

    // Gives one unambiguous IRawElementProviderSimple pointer, since several bases derive from
    // IUnknown.
    IRawElementProviderSimple* simple() { return this; }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** result) override {
        if (result == nullptr)
            return E_POINTER;
        *result = nullptr;
        // IUnknown always resolves through the simple interface, so identity comparisons match.
        // The fragment-root interface is offered only by the root. Invoke and range value are
        // offered to any element, but GetPatternProvider decides which patterns an element
        // reports.
        if (iid == IID_IUnknown || iid == IID_IRawElementProviderSimple)
            *result = static_cast<IRawElementProviderSimple*>(this);
        else if (iid == IID_IRawElementProviderFragment)
            *result = static_cast<IRawElementProviderFragment*>(this);
        else if (iid == IID_IRawElementProviderFragmentRoot && root_)
            *result = static_cast<IRawElementProviderFragmentRoot*>(this);
        else if (iid == INVOKE_PROVIDER_IID)
            *result = static_cast<IInvokeProvider*>(this);
        else if (iid == RANGE_VALUE_PROVIDER_IID)
            *result = static_cast<IRangeValueProvider*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // Atomic, because UI Automation calls in from its own threads.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }

    // IRawElementProviderSimple
    HRESULT STDMETHODCALLTYPE get_ProviderOptions(ProviderOptions* result) override {
        if (result == nullptr)
            return E_POINTER;
        *result = ProviderOptions_ServerSideProvider;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPatternProvider(PATTERNID pattern, IUnknown** result) override {
        if (result == nullptr)
            return E_POINTER;
        *result = nullptr;
        // The view must outlive `object`, which points into its snapshot.
        std::optional<State::View> view;
        const AccessibleObject* object = find(view);
        if (object == nullptr)
            return ELEMENT_NOT_AVAILABLE;
        // Only invoke or range value can match. Any other pattern leaves null with S_OK, which
        // tells UI Automation that the pattern is not supported.
        if (uia::supports(*object, pattern))
            *result = pattern == uia::PATTERN_INVOKE
                          ? static_cast<IUnknown*>(static_cast<IInvokeProvider*>(this))
                          : static_cast<IUnknown*>(static_cast<IRangeValueProvider*>(this));
        // The caller receives its own reference to the returned interface.
        if (*result != nullptr)
            AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPropertyValue(PROPERTYID property, VARIANT* result) override {
        if (result == nullptr)
            return E_POINTER;
        VariantInit(result);
        std::optional<State::View> view;
        const AccessibleObject* object = find(view);
        if (object == nullptr)
            return ELEMENT_NOT_AVAILABLE;
        // A property without a value is returned as VT_EMPTY.
        to_variant(uia::property(*object, property), *result);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    get_HostRawElementProvider(IRawElementProviderSimple** result) override {
        if (result == nullptr)
            return E_POINTER;
        *result = nullptr;
        // The window's own element stands on its HWND, which gives its title, place and the like.
        if (root_ && uia_api().host_provider_from_hwnd != nullptr && state_->is_attached())
            return uia_api().host_provider_from_hwnd(state_->hwnd, result);
        return S_OK;
    }

    // IRawElementProviderFragment
    HRESULT STDMETHODCALLTYPE Navigate(NavigateDirection direction,
                                       IRawElementProviderFragment** result) override {
        if (result == nullptr)
            return E_POINTER;
        *result = nullptr;
        std::optional<State::View> view;
        const AccessibleObject* object = find(view);
        if (object == nullptr)
            return ELEMENT_NOT_AVAILABLE;
        std::optional<std::uint32_t> target;
        // The root has no parent in this tree. A parent outside the window is also filtered out by
        // View::find.
        const AccessibleObject* parent = root_ ? nullptr : view->find(object->parent);
        switch (direction) {
        case NavigateDirection_Parent:
            if (parent != nullptr)
                target = parent->id;
            break;
        case NavigateDirection_NextSibling:
        case NavigateDirection_PreviousSibling:
            if (parent != nullptr) {
                const auto& siblings = parent->children;
                // Finds this element among its parent's children; if the id appears twice, the
                // later match wins.
                for (std::size_t i = 0; i < siblings.size(); ++i) {
                    if (siblings[i] != id_)
                        continue;
                    if (direction == NavigateDirection_NextSibling && i + 1 < siblings.size())
                        target = siblings[i + 1];
                    if (direction == NavigateDirection_PreviousSibling && i > 0)
                        target = siblings[i - 1];
                }
            }
            break;
        case NavigateDirection_FirstChild:
            if (!object->children.empty())
                target = object->children.front();
            break;
        case NavigateDirection_LastChild:
            if (!object->children.empty())
                target = object->children.back();
            break;
        }
        // No neighbour in that direction gives S_OK with null, UI Automation's answer for "none".
        if (!target)
            return S_OK;
        // The target becomes a root only when it is the window. The map is keyed by id, so the
        // flag matters only when the element is first made.
        Element* element = state_->element(*target, *target == view->window_id);
        if (element == nullptr)
            return ELEMENT_NOT_AVAILABLE;
        *result = static_cast<IRawElementProviderFragment*>(element);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetRuntimeId(SAFEARRAY** result) override {
        if (result == nullptr)
            return E_POINTER;
        // The window's element takes its runtime id from its HWND.
        *result = root_ ? nullptr : runtime_id(id_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BoundingRectangle(UiaRect* result) override {
        if (result == nullptr)
            return E_POINTER;
        // The nodes give no place of their own; the window's comes from its HWND.
        *result = UiaRect{0, 0, 0, 0};
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetEmbeddedFragmentRoots(SAFEARRAY** result) override {
        if (result == nullptr)
            return E_POINTER;
        *result = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFocus() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_FragmentRoot(IRawElementProviderFragmentRoot** result) override {
        if (result == nullptr)
            return E_POINTER;
        *result = nullptr;
        std::optional<State::View> view = state_->view();
        if (!view)
            return ELEMENT_NOT_AVAILABLE;
        // The root is looked up fresh through the view rather than kept, so it fails once the
        // window is detached.
        Element* element = state_->element(view->window_id, true);
        if (element == nullptr)
            return ELEMENT_NOT_AVAILABLE;
        *result = static_cast<IRawElementProviderFragmentRoot*>(element);
        return S_OK;
    }

    // IRawElementProviderFragmentRoot
    HRESULT STDMETHODCALLTYPE
    ElementProviderFromPoint(double, double, IRawElementProviderFragment** result) override {
        if (result == nullptr)
            return E_POINTER;
        // Without places for the nodes, the point is on the window.
        AddRef();
        *result = static_cast<IRawElementProviderFragment*>(this);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFocus(IRawElementProviderFragment** result) override {
        if (result == nullptr)
            return E_POINTER;
        *result = nullptr;
        std::optional<State::View> view = state_->view();
        if (!view)
            return ELEMENT_NOT_AVAILABLE;
        // The first focused object inside the window wins; with none focused the result stays null
        // with S_OK.
        for (const AccessibleObject& object : view->snapshot.objects) {
            if (object.focused && view->find(object.id) != nullptr) {
                if (Element* element = state_->element(object.id, false))
                    *result = static_cast<IRawElementProviderFragment*>(element);
                break;
            }
        }
        return S_OK;
    }

    // IInvokeProvider
    HRESULT STDMETHODCALLTYPE Invoke() override {
        if (!state_->is_attached())
            return ELEMENT_NOT_AVAILABLE;
        // The state and id are copied into the job so it keeps the State alive. The action runs
        // later on the UI thread, and only if the provider is still attached then; Invoke returns
        // without waiting for it.
        std::shared_ptr<State> state = state_;
        const std::uint32_t id = id_;
        auto posted = state->platform->post([state, id] {
            if (state->is_attached())
                state->objects.perform_default_action(*state->platform, id);
        });
        return posted ? S_OK : ELEMENT_NOT_AVAILABLE;
    }

    // IRangeValueProvider
    HRESULT STDMETHODCALLTYPE SetValue(double) override { return INVALID_OPERATION; }
    HRESULT STDMETHODCALLTYPE get_Value(double* result) override {
        return range(uia::PROPERTY_RANGE_VALUE_VALUE, result);
    }
    HRESULT STDMETHODCALLTYPE get_IsReadOnly(BOOL* result) override {
        if (result == nullptr)
            return E_POINTER;
        *result = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Maximum(double* result) override {
        return range(uia::PROPERTY_RANGE_VALUE_MAXIMUM, result);
    }
    HRESULT STDMETHODCALLTYPE get_Minimum(double* result) override {
        return range(uia::PROPERTY_RANGE_VALUE_MINIMUM, result);
    }
    HRESULT STDMETHODCALLTYPE get_LargeChange(double* result) override {
        if (result == nullptr)
            return E_POINTER;
        *result = 0.0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_SmallChange(double* result) override {
        return get_LargeChange(result);
    }

private:
    ~Element() = default;

    // This element's object in a fresh view of the window, kept in `view`; null when it has
    // gone (or the window has).
    const AccessibleObject* find(std::optional<State::View>& view) {
        view = state_->view();
        return view ? view->find(id_) : nullptr;
    }

    HRESULT range(int property, double* result) {
        if (result == nullptr)
            return E_POINTER;
        std::optional<State::View> view;
        const AccessibleObject* object = find(view);
        if (object == nullptr)
            return ELEMENT_NOT_AVAILABLE;
        const uia::Value value = uia::property(*object, property);
        const double* number = std::get_if<double>(&value);
        // A non-progress object gives none rather than a double here.
        if (number == nullptr)
            return INVALID_OPERATION;
        *result = *number;
        return S_OK;
    }

    std::shared_ptr<State> state_;
    const std::uint32_t id_;
    const bool root_;
    std::atomic<ULONG> references_{1};
};

// Shared between the waiting thread and the ViewJob, so a job that finishes after a timeout still
// writes into live memory. Both fields are guarded by the State's mutex.
struct PendingView {
    std::optional<State::View> result;
    bool finished = false;
};

// Takes the view on the UI thread; whether it runs or is dropped unrun, its end tells the
// thread that waits.
class ViewJob {
public:
    ViewJob(std::shared_ptr<State> state, std::shared_ptr<PendingView> pending)
        : state_(std::move(state)), pending_(std::move(pending)) {}
    // Moving leaves pending_ null in the source, so only the last owner signals the waiter.
    ViewJob(ViewJob&&) = default;
    ~ViewJob() {
        if (!pending_)
            return;
        {
            std::lock_guard lock(state_->mutex);
            // Set even when operator() never ran or returned early, so the waiter wakes with an
            // empty result instead of waiting out the timeout.
            pending_->finished = true;
        }
        state_->answered.notify_all();
    }
    void operator()() {
        if (!state_->is_attached())
            return;
        // The snapshot is taken outside the lock; only storing it needs the mutex.
        State::View view = state_->view_on_ui_thread();
        std::lock_guard lock(state_->mutex);
        pending_->result = std::move(view);
    }

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<PendingView> pending_;
};

// A client is here: from now on it hears of changes.
Element* client_arrives(State& state) {
    // Called on every arrival, but watch starts the watcher only once.
    state.watch();
    return state.element(state.objects.window_id(*state.window), true);
}

LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // The property is removed on detach or on a failed hook; without it the message goes to the
    // default procedure.
    auto* state = static_cast<State*>(GetPropW(hwnd, STATE_PROPERTY));
    if (state == nullptr)
        return DefWindowProcW(hwnd, message, wparam, lparam);
    if (message == WM_GETOBJECT && static_cast<LONG>(lparam) == ROOT_OBJECT_ID &&
        uia_api().return_raw_element_provider != nullptr) {
        // element() hands over a new reference. It is released once UiaReturnRawElementProvider
        // has taken its own. A null result, when detached, falls through to the previous
        // procedure.
        if (Element* root = client_arrives(*state)) {
            const LRESULT result =
                uia_api().return_raw_element_provider(hwnd, wparam, lparam, root->simple());
            root->Release();
            return result;
        }
    }
    // Every other message goes to the window's previous procedure.
    return CallWindowProcW(state->previous, hwnd, message, wparam, lparam);
}

// Whether `id` is `window_id` or lies below it.
bool inside_window(const AccessibleSnapshot& snapshot, std::uint32_t id, std::uint32_t window_id) {
    // Walks up the parents. It stops false at the first non-node that is not window_id, or at a
    // parent missing from the snapshot. For example, a button under a panel under window 1 reaches
    // 1 and returns true.
    for (const AccessibleObject* object = snapshot.find(id); object != nullptr;) {
        if (object->id == window_id)
            return true;
        if (object->kind != AccessibleObject::Kind::node)
            return false;
        object = snapshot.find(object->parent);
    }
    return false;
}

} // namespace

const AccessibleObject* UiaProvider::State::View::find(std::uint32_t id) const {
    return inside_window(snapshot, id, window_id) ? snapshot.find(id) : nullptr;
}

UiaProvider::State::View UiaProvider::State::view_on_ui_thread() {
    View view;
    view.window_id = objects.window_id(*window);
    view.snapshot = objects.snapshot(*platform);
    return view;
}

std::optional<UiaProvider::State::View> UiaProvider::State::view() {
    if (!is_attached())
        return std::nullopt;
    // On the UI thread the view is taken directly; posting a job and then waiting here would block
    // the very thread that has to run it.
    if (GetCurrentThreadId() == ui_thread)
        return view_on_ui_thread();
    auto pending = std::make_shared<PendingView>();
    if (!platform->post(ViewJob(shared_from_this(), pending)))
        return std::nullopt;
    std::unique_lock lock(mutex);
    // Wakes when the job ends or the provider detaches, or after REQUEST_TIMEOUT. In the last two
    // cases the result may be empty, and the caller then reports the element unavailable.
    answered.wait_for(lock, REQUEST_TIMEOUT, [&] { return pending->finished || !attached; });
    return std::move(pending->result);
}

// Returns a new reference, or null once detached.
Element* UiaProvider::State::element(std::uint32_t id, bool root) {
    std::lock_guard lock(mutex);
    if (!attached)
        return nullptr;
    // Inserting a null placeholder finds or reserves the slot in a single lookup.
    auto [it, added] = elements.emplace(id, nullptr);
    if (added)
        it->second = new Element(shared_from_this(), id, root);
    // The map keeps the original reference, and the caller gets this extra one.
    it->second->AddRef();
    return it->second;
}

void UiaProvider::State::watch() {
    if (watcher)
        return;
    watcher = std::make_unique<AccessibleWatcher>(
        *platform, objects,
        [this](const AccessibleSnapshot& after, std::vector<AccessibleEvent> changes) {
            raise(after, changes);
        });
    watcher->start();
}

void UiaProvider::State::raise(const AccessibleSnapshot& after,
                               const std::vector<AccessibleEvent>& changes) {
    const UiaApi& api = uia_api();
    // Does nothing when the function is missing or no client is listening.
    if (api.clients_are_listening == nullptr || !api.clients_are_listening())
        return;
    const std::uint32_t window_id = objects.window_id(*window);
    for (const AccessibleEvent& change : changes) {
        for (const uia::Event& event : uia::events(change, after)) {
            const AccessibleObject* object = after.find(event.element);
            // Skips events whose element is gone from the new snapshot or lies outside this
            // window.
            if (object == nullptr || !inside_window(after, event.element, window_id))
                continue;
            Element* element = this->element(event.element, event.element == window_id);
            // Null means the provider has detached, so the remaining changes are dropped.
            if (element == nullptr)
                return;
            switch (event.kind) {
            case uia::Event::Kind::property_changed:
                if (api.raise_property_changed != nullptr) {
                    // The old value is left VT_EMPTY. The new value is read from the new snapshot,
                    // and VariantClear frees any BSTR it holds.
                    VARIANT old_value;
                    VARIANT new_value;
                    VariantInit(&old_value);
                    to_variant(uia::property(*object, event.id), new_value);
                    api.raise_property_changed(element->simple(), event.id, old_value, new_value);
                    VariantClear(&new_value);
                }
                break;
            case uia::Event::Kind::structure_changed:
                if (api.raise_structure_changed != nullptr && !under_wine()) {
                    // An addition names the element itself, and a removal names the child that
                    // went. For child 12 removed from 5, the event is raised on 5 with
                    // {APPEND_RUNTIME_ID, 12}.
                    const std::uint32_t subject =
                        event.id == uia::CHILD_REMOVED ? event.child : event.element;
                    int id[] = {uia::APPEND_RUNTIME_ID, static_cast<int>(subject)};
                    api.raise_structure_changed(element->simple(), event.id, id, 2);
                }
                break;
            case uia::Event::Kind::automation_event:
                if (api.raise_automation_event != nullptr)
                    api.raise_automation_event(element->simple(), event.id);
                break;
            }
            // Drops the reference that element() took for this event.
            element->Release();
        }
    }
}

std::unique_ptr<UiaProvider> UiaProvider::attach(Platform& platform, NativeWindow& window,
                                                 void* hwnd) {
    // The provider is returned even when hooking fails; it then serves nothing, since no window
    // property points to its state.
    std::unique_ptr<UiaProvider> provider(new UiaProvider());
    auto state = std::make_shared<State>();
    state->platform = &platform;
    state->window = &window;
    state->hwnd = static_cast<HWND>(hwnd);
    state->ui_thread = GetCurrentThreadId();
    provider->state_ = state;
    if (state->hwnd == nullptr || !SetPropW(state->hwnd, STATE_PROPERTY, state.get()))
        return provider;
    state->previous = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
        state->hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&window_procedure)));
    // A null previous procedure counts as failure; removing the property keeps window_procedure
    // and root_element from finding the state.
    if (state->previous == nullptr)
        RemovePropW(state->hwnd, STATE_PROPERTY);
    return provider;
}

// The caller owns the reference returned, which element() took; null when the window is not hooked
// or the provider has detached.
void* UiaProvider::root_element(void* hwnd) {
    auto* state = static_cast<State*>(GetPropW(static_cast<HWND>(hwnd), STATE_PROPERTY));
    Element* root = state != nullptr ? client_arrives(*state) : nullptr;
    return root != nullptr ? root->simple() : nullptr;
}

UiaProvider::~UiaProvider() {
    State& state = *state_;
    // The window is unhooked only if hooking succeeded.
    if (state.previous != nullptr) {
        SetWindowLongPtrW(state.hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(state.previous));
        RemovePropW(state.hwnd, STATE_PROPERTY);
        // Lets UI Automation drop what it holds of this window's providers.
        if (uia_api().return_raw_element_provider != nullptr)
            uia_api().return_raw_element_provider(state.hwnd, 0, 0, nullptr);
    }
    // The map is swapped out under the lock and released after unlocking, so no Element is
    // destroyed while the mutex is held.
    std::map<std::uint32_t, Element*> elements;
    {
        std::lock_guard lock(state.mutex);
        // From here on, element() refuses, view() returns nothing and the wait predicate in view()
        // is satisfied.
        state.attached = false;
        elements.swap(state.elements);
    }
    state.answered.notify_all();
    // Once the watcher is gone, raise is no longer called.
    state.watcher.reset();
    // Drops the map's references. Elements that UI Automation still holds stay alive but answer
    // ELEMENT_NOT_AVAILABLE.
    for (auto& [id, element] : elements)
        element->Release();
}

} // namespace trellis
