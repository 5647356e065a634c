// Windows Firewall's product registration over the shared product list. Any thread.
#include "um/netfw.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/firewall_products.h"
#include "base/text.h"
#include "um/control/com.h"
#include "um/control/netfw.h"
#include "um/winsvc.h"

namespace um::netfw {
namespace {

// Guards chosen_list, and, because product_list holds it while building, every ProductList that
// product_list opens from either source.
std::mutex list_mutex;
// A list file set through set_firewall_product_list; when present it is used in preference to the
// environment variable.
std::optional<std::filesystem::path> chosen_list;

// Opens the chosen file if one is set, else the file named by the kProductListVariable environment
// variable. It returns nullopt when neither names a file, which Register reports as
// ERROR_SERVICE_NOT_ACTIVE and the listing methods treat as an empty list. A new ProductList is
// built on every call.
std::optional<platform::firewall::ProductList> product_list() {
  std::lock_guard lock(list_mutex);
  if (chosen_list) return platform::firewall::ProductList(*chosen_list);
  const char* file = std::getenv(platform::firewall::kProductListVariable);
  // An unset variable and an empty one both mean that there is no list.
  if (file == nullptr || *file == '\0') return std::nullopt;
  return platform::firewall::ProductList(file);
}

// The reference count and the IDispatch slots every object here shares.
template <typename Interface>
class Object : public Interface {
 public:
  // Relaxed order is enough for an increment, because the caller already holds a reference, so the
  // count cannot reach zero meanwhile.
  ULONG AddRef() override { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    // Acquire-release makes the writes done through other references visible before whichever
    // thread brings the count to zero deletes the object. The count left is returned, so releasing
    // the only reference returns 0, as the tests check.
    const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Protected and virtual, so objects end only through Release, and the delete there runs the
  // most-derived destructor, such as Registration's removal from the list.
  virtual ~Object() = default;
  // S_OK and a reference for IUnknown and the given IIDs; E_NOINTERFACE otherwise.
  HRESULT answer(REFIID riid, void** object, std::initializer_list<IID> iids) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // IUnknown is accepted in addition to the given IIDs, so an empty list, as Registration
    // passes, answers IUnknown and nothing else.
    if (riid != IID_IUnknown && std::find(iids.begin(), iids.end(), riid) == iids.end()) return E_NOINTERFACE;
    *object = static_cast<Interface*>(this);
    // The reference handed out is added here, and the caller must release it.
    AddRef();
    return S_OK;
  }

 private:
  // Starts at one for the creator. make releases it after QueryInterface, and Register passes it
  // to its caller.
  std::atomic<ULONG> references_{1};
};

// Adds QueryInterface for IDispatch and the interface's own IID, and answers every IDispatch call
// with E_NOTIMPL, so callers must use the vtable methods.
template <typename Interface>
class Dispatch : public Object<Interface> {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override { return this->answer(riid, object, {IID_IDispatch, iid()}); }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

 private:
  // Chosen at compile time; any Interface other than INetFwProduct gets IID_INetFwProducts, which
  // covers the two uses here.
  static const IID& iid() {
    if constexpr (std::is_same_v<Interface, INetFwProduct>) {
      return IID_INetFwProduct;
    } else {
      return IID_INetFwProducts;
    }
  }
};

// A product held in memory: a display name that may be unset, and its rule categories. The
// CLSID_NetFwProduct factory makes one with no name and no categories, and Products::Item fills
// one from a list entry.
class Product final : public Dispatch<INetFwProduct> {
 public:
  Product() = default;
  Product(std::optional<std::u16string> name, std::vector<int> categories)
      : name_(std::move(name)), categories_(std::move(categories)) {}

  // Builds a new VT_ARRAY | VT_VARIANT holding one VT_I4 element per stored category, which the
  // caller frees with VariantClear. With no categories the array is still made, with zero
  // elements.
  HRESULT get_RuleCategories(VARIANT* categories) override {
    if (categories == nullptr) return E_POINTER;
    SAFEARRAYBOUND bound{static_cast<ULONG>(categories_.size()), 0};
    SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
    if (array == nullptr) return E_OUTOFMEMORY;
    for (size_t i = 0; i < categories_.size(); ++i) {
      // The array was just created and nothing else refers to it, so its data is written directly.
      VARIANT& element = static_cast<VARIANT*>(array->pvData)[i];
      element.vt = VT_I4;
      element.lVal = categories_[i];
    }
    VariantInit(categories);
    categories->vt = VT_ARRAY | VT_VARIANT;
    categories->parray = array;
    return S_OK;
  }
  // Accepts only a VT_ARRAY | VT_VARIANT whose elements are all VT_I4 from
  // NET_FW_RULE_CATEGORY_BOOT up to but not including NET_FW_RULE_CATEGORY_MAX. One bad element
  // rejects the whole value.
  HRESULT put_RuleCategories(VARIANT categories) override {
    if (categories.vt != (VT_ARRAY | VT_VARIANT) || categories.parray == nullptr) return E_INVALIDARG;
    // Collected apart from categories_, so a rejection partway through leaves the stored
    // categories as they were.
    std::vector<int> taken;
    const SAFEARRAY* array = categories.parray;
    for (ULONG i = 0; i < array->rgsabound[0].cElements; ++i) {
      const VARIANT& element = static_cast<const VARIANT*>(array->pvData)[i];
      if (element.vt != VT_I4 || element.lVal < NET_FW_RULE_CATEGORY_BOOT ||
          element.lVal >= NET_FW_RULE_CATEGORY_MAX) {
        return E_INVALIDARG;
      }
      taken.push_back(element.lVal);
    }
    // Stored sorted and without duplicates; for example {2, 0, 2} is kept as {0, 2}.
    std::sort(taken.begin(), taken.end());
    taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
    categories_ = std::move(taken);
    return S_OK;
  }
  HRESULT get_DisplayName(BSTR* name) override {
    if (name == nullptr) return E_POINTER;
    *name = nullptr;
    // A product that was never named yields S_OK with a null BSTR, which read_product then turns
    // into E_INVALIDARG.
    if (!name_) return S_OK;
    *name = SysAllocStringLen(name_->data(), static_cast<UINT>(name_->size()));
    return *name == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  HRESULT put_DisplayName(BSTR name) override {
    // A null BSTR is refused rather than taken as an empty name.
    if (name == nullptr) return E_INVALIDARG;
    // The length comes from SysStringLen, so embedded null characters stay in the text.
    std::u16string text(name, SysStringLen(name));
    if (text.find(u'\n') != std::u16string::npos) return E_INVALIDARG;
    name_ = std::move(text);
    return S_OK;
  }
  HRESULT get_PathToSignedProductExe(BSTR*) override { return E_NOTIMPL; }

 private:
  std::optional<std::u16string> name_;
  std::vector<int> categories_;
};

// Held for as long as the registration lasts: the last release takes it off the list.
class Registration final : public Object<IUnknown> {
 public:
  // Keeps its own copy of the list handle, together with the id that add returned for this entry.
  Registration(platform::firewall::ProductList list, uint64_t id) : list_(std::move(list)), id_(id) {}
  HRESULT QueryInterface(REFIID riid, void** object) override { return answer(riid, object, {}); }

 private:
  // Runs on the last Release. Destructors must not throw, so any failure while removing the entry
  // is swallowed.
  ~Registration() override {
    try {
      list_.remove(id_);
    } catch (const std::exception&) {
      // A list that cannot be read any more holds nothing of ours to take off.
    }
  }

  platform::firewall::ProductList list_;
  uint64_t id_;
};

// The display name and categories of a product object, through its interface.
HRESULT read_product(INetFwProduct* product, std::u16string& name, std::vector<int>& categories) {
  BSTR text = nullptr;
  // A failure from the product's own getter is passed back unchanged.
  if (const HRESULT got = product->get_DisplayName(&text); FAILED(got)) return got;
  // An unnamed product cannot be registered.
  if (text == nullptr) return E_INVALIDARG;
  name.assign(text, SysStringLen(text));
  SysFreeString(text);
  VARIANT value;
  // Starts empty rather than indeterminate before the getter fills it.
  VariantInit(&value);
  if (const HRESULT got = product->get_RuleCategories(&value); FAILED(got)) return got;
  HRESULT result = S_OK;
  // Any other shape is refused, although name has already been filled by then.
  if (value.vt != (VT_ARRAY | VT_VARIANT) || value.parray == nullptr) {
    result = E_INVALIDARG;
  } else {
    for (ULONG i = 0; i < value.parray->rgsabound[0].cElements; ++i) {
      // Appends to categories without clearing it; Register passes in an empty vector.
      categories.push_back(static_cast<const VARIANT*>(value.parray->pvData)[i].lVal);
    }
  }
  // Frees the returned array whether or not its shape was accepted.
  VariantClear(&value);
  return result;
}

// Exposes the product list through COM: Count and Item read the entries at the time of each call,
// and Register adds an entry.
class Products final : public Dispatch<INetFwProducts> {
 public:
  HRESULT get_Count(LONG* count) override {
    if (count == nullptr) return E_POINTER;
    // With no list configured the count is 0 and the call still succeeds.
    return listed([&](const std::vector<platform::firewall::Registration>& entries) {
      *count = static_cast<LONG>(entries.size());
      return S_OK;
    });
  }
  // Reads the product, opens the list, adds the name in UTF-8 with the categories, and returns a
  // Registration whose last release removes that entry. The product is only read, so later changes
  // to it do not alter the entry.
  HRESULT Register(INetFwProduct* product, IUnknown** registration) override {
    if (product == nullptr || registration == nullptr) return E_POINTER;
    *registration = nullptr;
    std::u16string name;
    std::vector<int> categories;
    if (const HRESULT read = read_product(product, name, categories); FAILED(read)) return read;
    // Opened after the product is read, so a bad product is reported before a missing list.
    std::optional<platform::firewall::ProductList> list = product_list();
    if (!list) return HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE);
    try {
      const uint64_t id = list->add(platform::to_utf8(name), categories);
      *registration = new Registration(*list, id);
      return S_OK;
    } catch (const std::invalid_argument&) {
      return E_INVALIDARG;
    } catch (const std::exception&) {
      return E_FAIL;
    }
  }
  // The index is zero-based over the entries at the time of the call. An index out of range gives
  // E_INVALIDARG with *product left null. On success the result is a new Product, and changing it
  // does not reach the list.
  HRESULT Item(LONG index, INetFwProduct** product) override {
    if (product == nullptr) return E_POINTER;
    *product = nullptr;
    return listed([&](const std::vector<platform::firewall::Registration>& entries) {
      if (index < 0 || static_cast<size_t>(index) >= entries.size()) return E_INVALIDARG;
      const platform::firewall::Registration& entry = entries[static_cast<size_t>(index)];
      *product = new Product(platform::to_utf16(entry.name), entry.categories);
      return S_OK;
    });
  }
  HRESULT get__NewEnum(IUnknown**) override { return E_NOTIMPL; }

 private:
  // Calls `use` with the live registrations; none without a list; a list that cannot be read: E_FAIL.
  template <typename Use>
  HRESULT listed(Use use) {
    std::optional<platform::firewall::ProductList> list = product_list();
    try {
      // With no list, use receives an empty vector, so Count reports 0 and Item(0) fails.
      return use(list ? list->entries() : std::vector<platform::firewall::Registration>{});
    } catch (const std::exception&) {
      return E_FAIL;
    }
  }
};

// The new object starts with one reference. A successful QueryInterface adds the caller's
// reference, and the Release below drops the creator's, so success leaves exactly one reference
// and failure frees the object.
template <typename Made>
HRESULT make(REFIID riid, void** object) {
  auto* made = new Made;
  const HRESULT result = made->QueryInterface(riid, object);
  made->Release();
  return result;
}

// Both classes are in the table from the start.
const bool classes_registered = [] {
  um::control::register_class(CLSID_NetFwProducts, make<Products>);
  um::control::register_class(CLSID_NetFwProduct, make<Product>);
  return true;
}();

}  // namespace
}  // namespace um::netfw

namespace um::control {

// An empty path clears the choice, and the environment variable applies again. The change takes
// effect on the next product_list call; Registrations already handed out keep the list they were
// given.
void set_firewall_product_list(std::filesystem::path file) {
  std::lock_guard lock(netfw::list_mutex);
  if (file.empty()) {
    netfw::chosen_list.reset();
  } else {
    netfw::chosen_list = std::move(file);
  }
}

// Removes every entry whose name, converted to UTF-16, equals name exactly, and returns how many
// removals succeeded; it returns 0 when there is no list. Registration objects for dropped entries
// stay alive, and the tests show that releasing one later leaves a newer entry for the same
// product listed.
unsigned drop_firewall_products(const std::u16string& name) {
  std::optional<platform::firewall::ProductList> list = netfw::product_list();
  if (!list) return 0;
  unsigned dropped = 0;
  // Walks one snapshot of the entries while removing from the list.
  for (const platform::firewall::Registration& entry : list->entries()) {
    if (platform::to_utf16(entry.name) == name && list->remove(entry.id)) ++dropped;
  }
  return dropped;
}

}  // namespace um::control
