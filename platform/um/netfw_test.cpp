/*
 * Tests the firewall product classes through CoCreateInstance. Each test points the product list
 * at a file in its own scratch directory and builds named products with helper methods. It then
 * checks both the COM results and the file's entries, read back directly through a separate
 * ProductList. The cases cover how long a registration lasts, category validation, dropping
 * entries, Register's refusals, and taking a class out of the table and putting it back.
 */
#include "um/netfw.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/firewall_products.h"
#include "testing/support/scratch.h"
#include "um/control/com.h"
#include "um/control/netfw.h"
#include "um/winsvc.h"

namespace um_netfw_test {

// A list of its own and a COM join for each test.
class NetFwTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Chosen before COM starts, so every object made in the test works on the scratch file.
    um::control::set_firewall_product_list(scratch_.path() / "products");
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  }
  void TearDown() override {
    // Undone in reverse order. Clearing the choice leaves later code on the environment variable,
    // not on this test's scratch directory.
    CoUninitialize();
    um::control::set_firewall_product_list({});
  }

  template <typename Interface>
  Interface* create(const CLSID& clsid, const IID& iid) {
    Interface* object = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(&object)), S_OK);
    return object;
  }

  // A VT_ARRAY | VT_VARIANT value holding these elements; the caller clears it.
  static VARIANT array_of(const std::vector<VARIANT>& elements) {
    SAFEARRAYBOUND bound{static_cast<ULONG>(elements.size()), 0};
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_ARRAY | VT_VARIANT;
    value.parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
    // Elements are copied bitwise, so an element holding a BSTR becomes owned by the array and is
    // freed when the value is cleared.
    for (size_t i = 0; i < elements.size(); ++i) static_cast<VARIANT*>(value.parray->pvData)[i] = elements[i];
    return value;
  }
  static VARIANT number(LONG n) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    value.lVal = n;
    return value;
  }

  // A new product with this name and these categories.
  INetFwProduct* product(const char16_t* name, const std::vector<LONG>& categories) {
    INetFwProduct* made = create<INetFwProduct>(CLSID_NetFwProduct, IID_INetFwProduct);
    BSTR text = SysAllocString(name);
    EXPECT_EQ(made->put_DisplayName(text), S_OK);
    SysFreeString(text);
    std::vector<VARIANT> elements;
    for (const LONG category : categories) elements.push_back(number(category));
    VARIANT value = array_of(elements);
    EXPECT_EQ(made->put_RuleCategories(value), S_OK);
    VariantClear(&value);
    return made;
  }

  std::vector<platform::firewall::Registration> listed() {
    // Opens the file afresh for each call, bypassing the COM objects, so it shows what is actually
    // stored.
    return platform::firewall::ProductList(scratch_.path() / "products").entries();
  }

  testing_support::ScratchDir scratch_;
};

// The categories {2, 0} come back as {0, 2} because put_RuleCategories sorts them. The name
// round-trips through UTF-8 in the file and UTF-16 through Item.
TEST_F(NetFwTest, ARegistrationLastsWhileItsObjectIsHeld) {
  INetFwProducts* products = create<INetFwProducts>(CLSID_NetFwProducts, IID_INetFwProducts);
  INetFwProduct* mine = product(u"Tellmark", {2, 0});
  IUnknown* registration = nullptr;
  ASSERT_EQ(products->Register(mine, &registration), S_OK);
  ASSERT_NE(registration, nullptr);
  LONG count = 0;
  EXPECT_EQ(products->get_Count(&count), S_OK);
  EXPECT_EQ(count, 1);
  INetFwProduct* item = nullptr;
  ASSERT_EQ(products->Item(0, &item), S_OK);
  BSTR name = nullptr;
  ASSERT_EQ(item->get_DisplayName(&name), S_OK);
  BSTR expected = SysAllocString(u"Tellmark");
  EXPECT_EQ(VarBstrCmp(name, expected, LOCALE_USER_DEFAULT, 0), VARCMP_EQ);
  SysFreeString(expected);
  SysFreeString(name);
  item->Release();
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0].categories, (std::vector<int>{0, 2}));
  EXPECT_EQ(listed()[0].name, "Tellmark");

  // A return of 0 shows this was the last reference, so the Registration destructor ran and
  // removed the entry.
  EXPECT_EQ(registration->Release(), 0u);
  EXPECT_EQ(products->get_Count(&count), S_OK);
  EXPECT_EQ(count, 0);
  // With the list now empty, index 0 is out of range, and item is reset to null.
  EXPECT_EQ(products->Item(0, &item), E_INVALIDARG);
  EXPECT_EQ(item, nullptr);
  mine->Release();
  products->Release();
}

// The cases run in order on one product. A rejected put leaves the stored categories unchanged, so
// the final get sees the last accepted value, the empty array. The test accepts 0 to 3 and rejects
// 4 and -1.
TEST_F(NetFwTest, RuleCategoriesMustBeAnArrayOfNumbersZeroToThree) {
  struct Case {
    const char* what;
    VARIANT value;
    HRESULT result;
  };
  BSTR text = SysAllocString(u"2");
  VARIANT text_value;
  VariantInit(&text_value);
  text_value.vt = VT_BSTR;
  text_value.bstrVal = text;
  // The text element is copied bitwise into its array, so clearing that case's value frees text
  // and it needs no separate free.
  std::vector<Case> cases = {{"all four", array_of({number(3), number(1), number(0), number(2)}), S_OK},
                             {"none", array_of({}), S_OK},
                             {"four", array_of({number(4)}), E_INVALIDARG},
                             {"negative", array_of({number(-1)}), E_INVALIDARG},
                             {"a text element", array_of({text_value}), E_INVALIDARG},
                             {"a bare number", number(2), E_INVALIDARG}};
  INetFwProduct* made = product(u"Tellmark", {2});
  for (Case& c : cases) {
    EXPECT_EQ(made->put_RuleCategories(c.value), c.result) << c.what;
    // Clearing the bare number does nothing, because a VT_I4 owns nothing.
    VariantClear(&c.value);
  }
  VARIANT kept;
  ASSERT_EQ(made->get_RuleCategories(&kept), S_OK);
  ASSERT_EQ(kept.parray->rgsabound[0].cElements, 0u) << "the last accepted value, none, stays";
  VariantClear(&kept);
  made->Release();
}

TEST_F(NetFwTest, ADroppedProductIsNotListedWhileItsObjectIsStillHeld) {
  INetFwProducts* products = create<INetFwProducts>(CLSID_NetFwProducts, IID_INetFwProducts);
  INetFwProduct* mine = product(u"Tellmark", {2});
  IUnknown* first = nullptr;
  ASSERT_EQ(products->Register(mine, &first), S_OK);
  // Drops the entry while first is still held, so the Registration object outlives its entry.
  EXPECT_EQ(um::control::drop_firewall_products(u"Tellmark"), 1u);
  EXPECT_TRUE(listed().empty());
  IUnknown* second = nullptr;
  // The same product object can be registered again, which adds a new entry.
  ASSERT_EQ(products->Register(mine, &second), S_OK);
  first->Release();
  EXPECT_EQ(listed().size(), 1u) << "releasing the dropped registration leaves the new one";
  second->Release();
  EXPECT_TRUE(listed().empty());
  mine->Release();
  products->Release();
}

// Checks, in order: a null product gives E_POINTER, an unnamed product gives E_INVALIDARG, a
// multi-line name is refused and the product stays unnamed, and no list gives
// ERROR_SERVICE_NOT_ACTIVE.
TEST_F(NetFwTest, RegisterRefusals) {
  INetFwProducts* products = create<INetFwProducts>(CLSID_NetFwProducts, IID_INetFwProducts);
  INetFwProduct* unnamed = create<INetFwProduct>(CLSID_NetFwProduct, IID_INetFwProduct);
  IUnknown* registration = nullptr;
  EXPECT_EQ(products->Register(nullptr, &registration), E_POINTER);
  EXPECT_EQ(products->Register(unnamed, &registration), E_INVALIDARG);
  EXPECT_EQ(registration, nullptr);
  BSTR two_lines = SysAllocString(u"a\nb");
  EXPECT_EQ(unnamed->put_DisplayName(two_lines), E_INVALIDARG);
  SysFreeString(two_lines);
  INetFwProduct* named = product(u"Tellmark", {2});
  // The ERROR_SERVICE_NOT_ACTIVE check holds only when kProductListVariable is unset or empty in
  // the test's environment.
  um::control::set_firewall_product_list({});
  EXPECT_EQ(products->Register(named, &registration), HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE));
  EXPECT_EQ(registration, nullptr);
  // Reads the scratch file directly, which is still empty because Register refused.
  EXPECT_TRUE(listed().empty());
  named->Release();
  unnamed->Release();
  products->Release();
}

TEST_F(NetFwTest, TheClassesCanBeTakenOutOfTheTable) {
  // The returned factory tests true, showing the class was in the table.
  const um::control::ClassFactory factory = um::control::unregister_class(CLSID_NetFwProducts);
  ASSERT_TRUE(factory);
  INetFwProducts* products = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_NetFwProducts, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwProducts,
                             reinterpret_cast<void**>(&products)),
            REGDB_E_CLASSNOTREG);
  // Putting the same factory back restores creation, as the next lines check, and leaves the table
  // as later tests expect.
  um::control::register_class(CLSID_NetFwProducts, factory);
  products = create<INetFwProducts>(CLSID_NetFwProducts, IID_INetFwProducts);
  ASSERT_NE(products, nullptr);
  products->Release();
}

}  // namespace um_netfw_test
