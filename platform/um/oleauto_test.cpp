/*
 * Tests the VARIANT, SAFEARRAY and VarBstrCmp functions directly on hand-built values. Two helpers
 * build and read one-dimensional arrays of VT_I4 VARIANTs. Each test checks both the result codes
 * and the state left behind: types after clearing, lock counts, and whether copies share storage.
 */
#include "um/oleauto.h"

#include <gtest/gtest.h>

#include <vector>

namespace um_oleauto_test {

// A one-dimensional array of VT_I4 VARIANTs holding `values`.
SAFEARRAY* variant_array(const std::vector<LONG>& values) {
  SAFEARRAYBOUND bound{static_cast<ULONG>(values.size()), 0};
  SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
  EXPECT_NE(array, nullptr);
  // Locked while being filled and unlocked after, so the array returns with no locks and can be
  // destroyed.
  EXPECT_EQ(SafeArrayLock(array), S_OK);
  for (size_t i = 0; i < values.size(); ++i) {
    VARIANT& element = static_cast<VARIANT*>(array->pvData)[i];
    element.vt = VT_I4;
    element.lVal = values[i];
  }
  EXPECT_EQ(SafeArrayUnlock(array), S_OK);
  return array;
}

std::vector<LONG> values_of(SAFEARRAY* array) {
  std::vector<LONG> values;
  for (ULONG i = 0; i < array->rgsabound[0].cElements; ++i) {
    const VARIANT& element = static_cast<VARIANT*>(array->pvData)[i];
    // Fails the test on any element that is not VT_I4, but still collects its lVal.
    EXPECT_EQ(element.vt, VT_I4);
    values.push_back(element.lVal);
  }
  return values;
}

TEST(VariantTest, InitMakesAnEmptyValue) {
  VARIANT value;
  // vt is set first, so the test shows that Init overwrites whatever type was there.
  value.vt = VT_I4;
  VariantInit(&value);
  EXPECT_EQ(value.vt, VT_EMPTY);
  EXPECT_EQ(VariantClear(&value), S_OK);
}

TEST(VariantTest, CopiesOfAnArrayAreDeepAndClearedApart) {
  VARIANT source;
  VariantInit(&source);
  source.vt = VT_ARRAY | VT_VARIANT;
  source.parray = variant_array({0, 2, 3});
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &source), S_OK);
  ASSERT_EQ(copy.vt, VT_ARRAY | VT_VARIANT);
  // A distinct array pointer shows the copy is deep. Clearing the source then leaves the copy's
  // values intact.
  EXPECT_NE(copy.parray, source.parray);
  EXPECT_EQ(values_of(copy.parray), (std::vector<LONG>{0, 2, 3}));
  EXPECT_EQ(VariantClear(&source), S_OK);
  EXPECT_EQ(source.vt, VT_EMPTY);
  EXPECT_EQ(values_of(copy.parray), (std::vector<LONG>{0, 2, 3}));
  EXPECT_EQ(VariantClear(&copy), S_OK);
}

TEST(VariantTest, CopyReplacesWhatTheDestinationHeld) {
  VARIANT destination;
  VariantInit(&destination);
  destination.vt = VT_BSTR;
  destination.bstrVal = SysAllocString(u"old");
  VARIANT number;
  VariantInit(&number);
  number.vt = VT_I4;
  number.lVal = 7;
  // The old BSTR is freed by the clear inside VariantCopy, and a VT_I4 destination owns nothing to
  // free afterwards.
  ASSERT_EQ(VariantCopy(&destination, &number), S_OK);
  EXPECT_EQ(destination.vt, VT_I4);
  EXPECT_EQ(destination.lVal, 7);
}

TEST(VariantTest, AnUnknownTypeIsRefusedAndNothingChanges) {
  VARIANT odd;
  VariantInit(&odd);
  // A type outside the ones known_type accepts.
  odd.vt = 0x4011;
  VARIANT destination;
  VariantInit(&destination);
  destination.vt = VT_I4;
  destination.lVal = 5;
  // Refused before the destination is cleared, so its VT_I4 value of 5 survives.
  EXPECT_EQ(VariantCopy(&destination, &odd), DISP_E_BADVARTYPE);
  EXPECT_EQ(destination.vt, VT_I4);
  EXPECT_EQ(destination.lVal, 5);
  EXPECT_EQ(VariantClear(&odd), DISP_E_BADVARTYPE);
  EXPECT_EQ(odd.vt, 0x4011);
}

TEST(SafeArrayTest, ALockedArrayCannotBeDestroyed) {
  SAFEARRAY* array = variant_array({1});
  ASSERT_EQ(SafeArrayLock(array), S_OK);
  EXPECT_EQ(SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnlock(array), S_OK);
  // The second unlock finds the count at zero and is refused; destroying the array then succeeds.
  EXPECT_EQ(SafeArrayUnlock(array), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArrayTest, CreateTakesOneDimensionOfKnownElements) {
  struct Case {
    VARTYPE vt;
    UINT dims;
    bool made;
  };
  // Two bounds are given, so a two-dimension request has both to read; only the first, with 4
  // elements, is used by any array that is made.
  SAFEARRAYBOUND bounds[2] = {{4, 0}, {2, 0}};
  for (const Case& c : {Case{VT_VARIANT, 1, true}, Case{VT_I4, 1, true}, Case{VT_BSTR, 1, false},
                        Case{VT_VARIANT, 2, false}, Case{VT_VARIANT, 0, false}}) {
    SAFEARRAY* array = SafeArrayCreate(c.vt, c.dims, bounds);
    EXPECT_EQ(array != nullptr, c.made) << c.vt << " " << c.dims;
    if (array != nullptr) {
      EXPECT_EQ(array->rgsabound[0].cElements, 4u);
      EXPECT_EQ(array->cLocks, 0u);
      EXPECT_EQ(SafeArrayDestroy(array), S_OK);
    }
  }
}

TEST(SafeArrayTest, AnEmptyArrayCopiesAndDestroys) {
  // Even with zero elements the data pointer is non-null, so the copy and both destroys go through
  // the normal paths.
  SAFEARRAY* array = variant_array({});
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(array, &copy), S_OK);
  EXPECT_EQ(copy->rgsabound[0].cElements, 0u);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);
}

TEST(VarBstrCmpTest, OrdersTexts) {
  struct Case {
    const char16_t* left;
    const char16_t* right;
    HRESULT result;
  };
  // "tellmark" is greater than "Tellmark" because lowercase letters have higher code units. A null
  // BSTR counts as zero length, so it equals "" and is less than "a".
  for (const Case& c : {Case{u"Tellmark", u"Tellmark", VARCMP_EQ}, Case{u"Tellmark", u"Tellmarks", VARCMP_LT},
                        Case{u"b", u"a", VARCMP_GT}, Case{u"tellmark", u"Tellmark", VARCMP_GT},
                        Case{nullptr, u"", VARCMP_EQ}, Case{nullptr, u"a", VARCMP_LT}}) {
    BSTR left = c.left == nullptr ? nullptr : SysAllocString(c.left);
    BSTR right = SysAllocString(c.right);
    EXPECT_EQ(VarBstrCmp(left, right, LOCALE_USER_DEFAULT, 0), c.result);
    SysFreeString(left);
    SysFreeString(right);
  }
  // Checks the value of the VARCMP_EQ constant itself.
  EXPECT_EQ(VARCMP_EQ, 1);
}

}  // namespace um_oleauto_test
