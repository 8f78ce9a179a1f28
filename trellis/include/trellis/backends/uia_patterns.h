// The UI Automation pattern interfaces that the window's provider implements and that
// mingw-w64's headers lack, as UI Automation defines them (Windows only).
#pragma once

#include <windows.h>

#include <unknwn.h>

namespace trellis {

struct IInvokeProvider : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke() = 0;
};

struct IRangeValueProvider : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetValue(double value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Value(double* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsReadOnly(BOOL* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Maximum(double* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Minimum(double* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_LargeChange(double* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SmallChange(double* result) = 0;
};

inline constexpr GUID INVOKE_PROVIDER_IID = {
    0x54fcb24b, 0xe18e, 0x47a2, {0xb4, 0xd3, 0xec, 0xcb, 0xe7, 0x75, 0x99, 0xa2}};
inline constexpr GUID RANGE_VALUE_PROVIDER_IID = {
    0x36dc7aef, 0x33e6, 0x4691, {0xaf, 0xe1, 0x2b, 0xe7, 0x27, 0x4b, 0x3d, 0x33}};

} // namespace trellis
