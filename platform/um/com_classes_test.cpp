/*
 * Tests CoCreateInstance over the class table with one class registered around each test. Its
 * factory, make_counted, makes a reference-counted object and answers a query for IUnknown only.
 * The fixture registers the class and joins COM in SetUp, then leaves COM and unregisters the
 * class in TearDown, so every test body runs on a thread already in COM. The tests cover a
 * successful creation, each way a call is refused, taking a class out and putting it back, and a
 * thread that never joined COM.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "um/control/com.h"
#include "um/objbase.h"

namespace um_com_classes_test {

constexpr CLSID kClass = {0x1E5A0C11, 0x7B0A, 0x4C4A, {0x9D, 0x51, 0x2A, 0x60, 0x11, 0x02, 0x33, 0x44}};

// A class object counting its references; the last release deletes it.
class Counted final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid != IID_IUnknown) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  ~Counted() = default;
  std::atomic<ULONG> references_{0};
};

// Trace: AddRef makes the count 1 and a successful QueryInterface makes it 2, so Release leaves 1
// for the caller. On a refused interface the count falls back from 1 to 0 and the object is
// deleted.
HRESULT make_counted(REFIID riid, void** object) {
  auto* made = new Counted;
  made->AddRef();
  const HRESULT result = made->QueryInterface(riid, object);
  made->Release();
  return result;
}

// The class in the table for one test; taken out afterwards.
class ComClassesTest : public ::testing::Test {
 protected:
  // The class goes in before COM is joined; TearDown undoes both steps in reverse order.
  void SetUp() override {
    um::control::register_class(kClass, make_counted);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  }
  void TearDown() override {
    CoUninitialize();
    um::control::unregister_class(kClass);
  }
};

TEST_F(ComClassesTest, CreatesAnObjectOfARegisteredClass) {
  IUnknown* object = nullptr;
  ASSERT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)),
            S_OK);
  ASSERT_NE(object, nullptr);
  // A count of 0 shows that the caller held the object's only reference.
  EXPECT_EQ(object->Release(), 0u);
}

TEST_F(ComClassesTest, Refusals) {
  struct Case {
    const char* what;
    CLSID clsid;
    bool outer;
    DWORD context;
    IID iid;
    HRESULT result;
  };
  // A live object, made only to be passed as an aggregating outer.
  Counted* outer = nullptr;
  ASSERT_EQ(make_counted(IID_IUnknown, reinterpret_cast<void**>(&outer)), S_OK);
  // IID_IErrorInfo serves as a CLSID that is not in the table, and 0x4 is a context without the
  // CLSCTX_INPROC_SERVER bit.
  for (const Case& c : {Case{"unknown class", IID_IErrorInfo, false, CLSCTX_INPROC_SERVER, IID_IUnknown, REGDB_E_CLASSNOTREG},
                        Case{"out of process", kClass, false, 0x4, IID_IUnknown, REGDB_E_CLASSNOTREG},
                        Case{"aggregated", kClass, true, CLSCTX_INPROC_SERVER, IID_IUnknown, CLASS_E_NOAGGREGATION},
                        Case{"interface", kClass, false, CLSCTX_INPROC_SERVER, IID_IErrorInfo, E_NOINTERFACE}}) {
    // Starts non-null so the test can see that each refusal clears it.
    void* object = &outer;
    EXPECT_EQ(CoCreateInstance(c.clsid, c.outer ? outer : nullptr, c.context, c.iid, &object), c.result) << c.what;
    // In the interface case the factory ran, and its refused query deleted the new object.
    EXPECT_EQ(object, nullptr) << c.what;
  }
  outer->Release();
  EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(ComClassesTest, AClassTakenOutIsNotRegisteredUntilPutBack) {
  um::control::ClassFactory factory = um::control::unregister_class(kClass);
  ASSERT_TRUE(factory);
  // A second removal finds nothing and returns an empty factory.
  EXPECT_FALSE(um::control::unregister_class(kClass));
  IUnknown* object = nullptr;
  EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)),
            REGDB_E_CLASSNOTREG);
  // Putting back the same factory makes the class creatable again.
  um::control::register_class(kClass, factory);
  ASSERT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)),
            S_OK);
  object->Release();
}

TEST_F(ComClassesTest, AThreadOutsideComCannotCreate) {
  HRESULT result = S_OK;
  void* object = &result;
  // A new thread has made no CoInitializeEx call, so its join count is 0 even though the test's
  // own thread is in COM.
  std::thread outside([&] { result = CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object); });
  outside.join();
  EXPECT_EQ(result, CO_E_NOTINITIALIZED);
  EXPECT_EQ(object, nullptr);
}

}  // namespace um_com_classes_test
