// Windows Firewall's product registration: the NetFwProducts and NetFwProduct classes, created
// in process with CoCreateInstance (um/objbase.h). A registration lasts while the object
// INetFwProducts::Register handed out is held, and while its process runs; the list is shared by
// every process (base/firewall_products.h; um/control/netfw.h names its file).
#pragma once

#include "um/objbase.h"
#include "um/oleauto.h"

using DISPID = LONG;
struct ITypeInfo;
struct DISPPARAMS;
struct EXCEPINFO;

// Late binding is not offered: every slot answers E_NOTIMPL.
struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                         EXCEPINFO* exception, UINT* argumentError) = 0;

 protected:
  ~IDispatch() = default;
};

inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr CLSID CLSID_NetFwProducts = {
    0xCC19079B, 0x8272, 0x4D73, {0xBB, 0x70, 0xCD, 0xB5, 0x33, 0x52, 0x7B, 0x61}};
inline constexpr IID IID_INetFwProducts = {0x39EB36E0, 0x2097, 0x40BD, {0x8A, 0xF2, 0x63, 0xA1, 0x3B, 0x52, 0x53, 0x62}};
inline constexpr CLSID CLSID_NetFwProduct = {
    0x9D745ED8, 0xC514, 0x4D1D, {0xBF, 0x42, 0x75, 0x1F, 0xED, 0x2D, 0x5A, 0xC7}};
inline constexpr IID IID_INetFwProduct = {0x71881699, 0x18F4, 0x458B, {0xB8, 0x92, 0x3F, 0xFC, 0xE5, 0xE0, 0x7F, 0x75}};

// The rule categories (bit number = category).
enum NET_FW_RULE_CATEGORY {
  NET_FW_RULE_CATEGORY_BOOT = 0,
  NET_FW_RULE_CATEGORY_STEALTH = 1,
  NET_FW_RULE_CATEGORY_FIREWALL = 2,
  NET_FW_RULE_CATEGORY_CONSEC = 3,
  NET_FW_RULE_CATEGORY_MAX = 4,
};

// One product: its display name and the rule categories it takes over.
struct INetFwProduct : IDispatch {
  // A VT_ARRAY | VT_VARIANT of VT_I4 categories, ascending (an empty array before any was put).
  virtual HRESULT get_RuleCategories(VARIANT* categories) = 0;
  // VT_ARRAY | VT_VARIANT whose elements are VT_I4 values 0 to 3 (repeats count once); anything
  // else E_INVALIDARG, nothing changed.
  virtual HRESULT put_RuleCategories(VARIANT categories) = 0;
  // A new BSTR, null before any was put.
  virtual HRESULT get_DisplayName(BSTR* name) = 0;
  // A null name or one holding a line feed: E_INVALIDARG.
  virtual HRESULT put_DisplayName(BSTR name) = 0;
  virtual HRESULT get_PathToSignedProductExe(BSTR* path) = 0;  // E_NOTIMPL

 protected:
  ~INetFwProduct() = default;
};

// The registered products, read from the shared list at each call.
struct INetFwProducts : IDispatch {
  virtual HRESULT get_Count(LONG* count) = 0;
  // Lists the product (its display name and categories) for the calling process and hands back
  // the registration object; releasing it removes the registration. No product or no out pointer:
  // E_POINTER; a product without a display name: E_INVALIDARG; no list file chosen:
  // HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE).
  virtual HRESULT Register(INetFwProduct* product, IUnknown** registration) = 0;
  // A new product object holding the index'th registration (0 based); out of range E_INVALIDARG.
  virtual HRESULT Item(LONG index, INetFwProduct** product) = 0;
  virtual HRESULT get__NewEnum(IUnknown** enumerator) = 0;  // E_NOTIMPL

 protected:
  ~INetFwProducts() = default;
};
