/*
 * Tests the BSTR functions and the error objects made by CreateErrorInfo, including the per-thread
 * slot that SetErrorInfo and GetErrorInfo share. The ErrorObject helper keeps exactly one
 * reference through IErrorInfo and reads the current count by adding and dropping one, so each
 * test can check who holds what after every call. The BSTR cases check the length, terminator and
 * byte-count prefix for several texts; other tests force allocation failures through the control
 * interface. The thread tests rely on the slot being empty when each test starts, which the
 * earlier tests ensure by taking or clearing what they set.
 */
#include "um/com.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "um/control/com.h"

namespace um_com_test {

// Owns one reference to a new error object, with the given description.
class ErrorObject {
 public:
  // Trace: CreateErrorInfo gives a count of 1, the query raises it to 2, and releasing create_
  // leaves 1, held through info_.
  explicit ErrorObject(const char16_t* description = nullptr) {
    EXPECT_EQ(CreateErrorInfo(&create_), S_OK);
    if (description != nullptr) create_->SetDescription(const_cast<LPOLESTR>(description));
    EXPECT_EQ(create_->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info_)), S_OK);
    create_->Release();
  }
  // Drops the helper's single reference; if no one else holds one, the object is destroyed.
  ~ErrorObject() { info_->Release(); }
  ErrorObject(const ErrorObject&) = delete;
  ErrorObject& operator=(const ErrorObject&) = delete;

  IErrorInfo* get() const { return info_; }
  // References held by anyone, this one included.
  ULONG references() const {
    info_->AddRef();
    return info_->Release();
  }

 private:
  ICreateErrorInfo* create_ = nullptr;
  IErrorInfo* info_ = nullptr;
};

// Copies by SysStringLen rather than by terminator, so embedded zeros are kept, then frees the
// BSTR.
std::u16string description_of(IErrorInfo* info) {
  BSTR text = nullptr;
  EXPECT_EQ(info->GetDescription(&text), S_OK);
  std::u16string result(text, SysStringLen(text));
  SysFreeString(text);
  return result;
}

// Both interface pointers share one count: 1 from creation, 2 after AddRef, 3 after the query, 4
// after AddRef through IErrorInfo.
TEST(ComCountingTest, AddRefAndReleaseReturnTheCount) {
  ICreateErrorInfo* create = nullptr;
  ASSERT_EQ(CreateErrorInfo(&create), S_OK);
  EXPECT_EQ(create->AddRef(), 2u);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
  EXPECT_EQ(info->AddRef(), 4u) << "both interfaces count on one object";
  EXPECT_EQ(info->Release(), 3u);
  EXPECT_EQ(info->Release(), 2u);
  EXPECT_EQ(create->Release(), 1u);
  EXPECT_EQ(create->Release(), 0u) << "the last release destroys it";
}

TEST(ComCountingTest, QueryInterfaceAnswersItsInterfacesOnly) {
  const ErrorObject object;
  struct Case {
    const IID* iid;
    HRESULT expected;
    const char* why;
  };
  const IID unknown_iid = {0x12345678, 0x1, 0x2, {0, 1, 2, 3, 4, 5, 6, 7}};
  const Case cases[] = {{&IID_IUnknown, S_OK, "every object is an IUnknown"},
                        {&IID_IErrorInfo, S_OK, "reading the error"},
                        {&IID_ICreateErrorInfo, S_OK, "writing it"},
                        {&unknown_iid, E_NOINTERFACE, "anything else"}};
  for (const Case& c : cases) {
    // A non-null placeholder, so the refused case can show that it was set to null.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(object.get()->QueryInterface(*c.iid, &out), c.expected) << c.why;
    if (c.expected == S_OK) {
      ASSERT_NE(out, nullptr) << c.why;
      // 2 is the helper's reference plus the one the query handed out, released just below.
      EXPECT_EQ(object.references(), 2u) << c.why;
      static_cast<IUnknown*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr) << c.why;
      EXPECT_EQ(object.references(), 1u) << c.why;
    }
  }
  EXPECT_EQ(object.get()->QueryInterface(IID_IErrorInfo, nullptr), E_POINTER);
}

// Holds two interfaces to one object, so whatever is set through create reads back through info.
TEST(ComErrorObjectTest, KeepsWhatWasSetAndCopiesItOut) {
  ICreateErrorInfo* create = nullptr;
  ASSERT_EQ(CreateErrorInfo(&create), S_OK);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
  // Starts non-null to show that an unset field writes null.
  BSTR unset = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(info->GetDescription(&unset), S_OK);
  EXPECT_EQ(unset, nullptr) << "nothing set reads as a null BSTR";
  EXPECT_EQ(info->GetSource(nullptr), E_INVALIDARG);

  const IID guid = {0xAABBCCDD, 0x1122, 0x3344, {1, 2, 3, 4, 5, 6, 7, 8}};
  create->SetGUID(guid);
  create->SetSource(const_cast<LPOLESTR>(u"Source"));
  create->SetDescription(const_cast<LPOLESTR>(u"Went wrong"));
  create->SetHelpFile(const_cast<LPOLESTR>(u"C:\\help.chm"));
  create->SetHelpContext(42);
  GUID read_guid{};
  EXPECT_EQ(info->GetGUID(&read_guid), S_OK);
  EXPECT_EQ(read_guid, guid);
  BSTR source = nullptr;
  BSTR help_file = nullptr;
  DWORD help_context = 0;
  EXPECT_EQ(info->GetSource(&source), S_OK);
  EXPECT_EQ(info->GetHelpFile(&help_file), S_OK);
  EXPECT_EQ(info->GetHelpContext(&help_context), S_OK);
  EXPECT_EQ(std::u16string(source), u"Source");
  EXPECT_EQ(std::u16string(help_file), u"C:\\help.chm");
  EXPECT_EQ(help_context, 42u);
  EXPECT_EQ(description_of(info), u"Went wrong");
  // An empty text is a set value and reads back as an empty BSTR, not null.
  create->SetDescription(const_cast<LPOLESTR>(u""));
  EXPECT_EQ(description_of(info), u"");
  SysFreeString(source);
  SysFreeString(help_file);
  info->Release();
  create->Release();
}

struct BstrCase {
  std::u16string text;  // with any embedded zeros
  bool by_length;       // SysAllocStringLen with the text's length, else SysAllocString
  std::u16string expected;
  const char* why;
};

class BstrTest : public ::testing::TestWithParam<BstrCase> {};

// Builds the BSTR either way, then checks its length, content, terminator and the raw byte prefix.
TEST_P(BstrTest, HoldsItsLengthAndATerminator) {
  const BstrCase& c = GetParam();
  BSTR text =
      c.by_length ? SysAllocStringLen(c.text.data(), static_cast<UINT>(c.text.size())) : SysAllocString(c.text.c_str());
  ASSERT_NE(text, nullptr) << c.why;
  EXPECT_EQ(SysStringLen(text), c.expected.size()) << c.why;
  EXPECT_EQ(std::u16string(text, SysStringLen(text)), c.expected) << c.why;
  EXPECT_EQ(text[SysStringLen(text)], u'\0') << c.why;
  uint32_t prefix = 0;
  // Reads the 4 bytes just before the text, where the byte count is kept.
  std::memcpy(&prefix, reinterpret_cast<const char*>(text) - sizeof(prefix), sizeof(prefix));
  EXPECT_EQ(prefix, c.expected.size() * sizeof(OLECHAR)) << "the prefix counts bytes: " << c.why;
  SysFreeString(text);
}

// In the last case the 'é' is one UTF-16 unit and the emoji two, so the length is 3 units and the
// prefix 6 bytes.
INSTANTIATE_TEST_SUITE_P(
    Texts, BstrTest,
    ::testing::Values(BstrCase{u"abc", false, u"abc", "a text to its terminator"},
                      BstrCase{u"", false, u"", "the empty text is a BSTR too"},
                      BstrCase{std::u16string(u"ab\0cd", 5), false, u"ab", "SysAllocString stops at a zero"},
                      BstrCase{std::u16string(u"ab\0cd", 5), true, std::u16string(u"ab\0cd", 5),
                               "SysAllocStringLen keeps embedded zeros"},
                      BstrCase{u"\u00e9\U0001F600", true, u"\u00e9\U0001F600", "lengths count UTF-16 units"}));

TEST(BstrNullTest, NullTextsAndHugeLengths) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  // A null source with a length gives that many zero units.
  BSTR zeros = SysAllocStringLen(nullptr, 3);
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(std::u16string(zeros, SysStringLen(zeros)), std::u16string(3, u'\0')) << "a null source gives zeros";
  SysFreeString(zeros);
  // 0x80000000 units is above the largest allowed length of 2,147,483,644, so the call returns
  // null without allocating.
  EXPECT_EQ(SysAllocStringLen(u"x", 0x80000000u), nullptr) << "its byte count would not fit the prefix";
}

TEST(BstrNullTest, AllocationsMadeToFailGiveNull) {
  // The two failures apply to this thread only and are used up by the next two allocations,
  // whichever function makes them.
  um::control::fail_next_bstr_allocations(2);
  EXPECT_EQ(SysAllocString(u"a"), nullptr);
  EXPECT_EQ(SysAllocStringLen(nullptr, 1), nullptr);
  BSTR third = SysAllocString(u"a");
  EXPECT_NE(third, nullptr) << "only the next two fail";
  SysFreeString(third);

  const ErrorObject object(u"Went wrong");
  um::control::fail_next_bstr_allocations(1);
  BSTR description = reinterpret_cast<BSTR>(1);
  // GetDescription allocates its copy through SysAllocStringLen, so the forced failure comes out
  // as E_OUTOFMEMORY with a null out value.
  EXPECT_EQ(object.get()->GetDescription(&description), E_OUTOFMEMORY);
  EXPECT_EQ(description, nullptr);
  // Clears any failure left over so that later tests on this thread allocate normally.
  um::control::fail_next_bstr_allocations(0);
}

TEST(ComThreadErrorTest, GetErrorInfoHandsTheObjectOverOnce) {
  const ErrorObject object(u"Went wrong");
  IErrorInfo* taken = reinterpret_cast<IErrorInfo*>(1);
  // The slot starts empty because each earlier test on this thread took or cleared what it set.
  EXPECT_EQ(GetErrorInfo(0, &taken), S_FALSE) << "none yet";
  EXPECT_EQ(taken, nullptr);

  ASSERT_EQ(SetErrorInfo(0, object.get()), S_OK);
  // SetErrorInfo added the slot's reference on top of the helper's.
  EXPECT_EQ(object.references(), 2u) << "the thread holds its own reference";
  ASSERT_EQ(GetErrorInfo(0, &taken), S_OK);
  EXPECT_EQ(taken, object.get());
  // Still 2: GetErrorInfo moved the slot's reference to taken without adding one.
  EXPECT_EQ(object.references(), 2u) << "the thread's reference went to the caller";
  EXPECT_EQ(description_of(taken), u"Went wrong");
  taken->Release();

  IErrorInfo* again = reinterpret_cast<IErrorInfo*>(1);
  EXPECT_EQ(GetErrorInfo(0, &again), S_FALSE) << "the slot was cleared";
  EXPECT_EQ(again, nullptr);
}

TEST(ComThreadErrorTest, SettingReplacesOrClearsAndReleases) {
  const ErrorObject first;
  const ErrorObject second;
  ASSERT_EQ(SetErrorInfo(0, first.get()), S_OK);
  ASSERT_EQ(SetErrorInfo(0, second.get()), S_OK);
  // Replacing the held object released the first one back to the helper's single reference.
  EXPECT_EQ(first.references(), 1u);
  EXPECT_EQ(second.references(), 2u);
  ASSERT_EQ(SetErrorInfo(0, nullptr), S_OK);
  EXPECT_EQ(second.references(), 1u);
  IErrorInfo* taken = nullptr;
  EXPECT_EQ(GetErrorInfo(0, &taken), S_FALSE);
}

TEST(ComThreadErrorTest, RefusesReservedValuesAndNoOutPointer) {
  const ErrorObject object;
  EXPECT_EQ(SetErrorInfo(1, object.get()), E_INVALIDARG);
  // A refused reserved value returns before AddRef, so the count stays 1.
  EXPECT_EQ(object.references(), 1u) << "a refused call takes nothing";
  ASSERT_EQ(SetErrorInfo(0, object.get()), S_OK);
  IErrorInfo* taken = nullptr;
  EXPECT_EQ(GetErrorInfo(1, &taken), E_INVALIDARG);
  EXPECT_EQ(GetErrorInfo(0, nullptr), E_INVALIDARG);
  EXPECT_EQ(object.references(), 2u) << "a refused call leaves the slot as it was";
  // Clears the slot so the next test on this thread starts empty.
  ASSERT_EQ(SetErrorInfo(0, nullptr), S_OK);
  EXPECT_EQ(CreateErrorInfo(nullptr), E_INVALIDARG);
}

TEST(ComThreadErrorTest, EachThreadHasItsOwnAndReleasesItWhenItEnds) {
  const ErrorObject mine;
  const ErrorObject theirs;
  ASSERT_EQ(SetErrorInfo(0, mine.get()), S_OK);
  HRESULT other_saw = E_FAIL;
  // The other thread sees its own empty slot and then leaves theirs in it without clearing.
  std::thread other([&] {
    IErrorInfo* taken = nullptr;
    other_saw = GetErrorInfo(0, &taken);
    SetErrorInfo(0, theirs.get());
  });
  other.join();
  EXPECT_EQ(other_saw, S_FALSE) << "another thread's object is not this one's";
  // The ended thread's slot released its reference when the thread exited.
  EXPECT_EQ(theirs.references(), 1u) << "the ended thread released its object";
  IErrorInfo* taken = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &taken), S_OK);
  EXPECT_EQ(taken, mine.get());
  taken->Release();
}

}  // namespace um_com_test
