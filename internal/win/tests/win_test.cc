/*
 * Checks text conversion, error texts, lookup of DLL functions at run time, and COM calls. Exact
 * system messages are compared only off Windows, because there the wording is fixed. The COM
 * checks build an object by hand from a table of plain functions, so calls reach a method by its
 * slot number.
 */
#include <gtest/gtest.h>

#include "win/api.h"
#include "win/com.h"
#include "win/error.h"
#include "win/text.h"

namespace win {
namespace {

TEST(TextTest, Utf16RoundTrips) {
  struct Case {
    std::string in;
    std::u16string want;
  } cases[] = {
      {"", u""},
      {"Soporte remoto Zelfo", u"Soporte remoto Zelfo"},
      {"«Ana» quiere ver tu pantalla.\n\n¿Quieres permitirlo?",
       u"«Ana» quiere ver tu pantalla.\n\n¿Quieres permitirlo?"},
      {"Iniciando…", u"Iniciando\u2026"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},  // outside the BMP: a surrogate pair
  };
  // Each case runs both ways, so the two literals must be exact inverses; malformed text cannot go
  // in this table.
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16(c.in), c.want) << c.in;
    EXPECT_EQ(Utf8(c.want), c.in);
  }
}

TEST(TextTest, BadInput) {
  // The literal is split because a hex escape takes in each hex digit that follows, so the b would
  // become part of it.
  EXPECT_EQ(Utf16("a\xFF"
                  "b"),
            u"a\uFFFDb");
  // A NUL cannot reach Windows inside a text: the whole text is refused.
  EXPECT_EQ(Utf16(std::string("a\0b", 3)), u"");
  // A high surrogate without its partner becomes U+FFFD, which is EF BF BD in UTF-8, and the y
  // after it survives.
  EXPECT_EQ(Utf8(u"x\xD800y"), "x\xEF\xBF\xBDy");
  // The limit passed is the array's full size, but reading must stop at the 0 in slot 4 and leave
  // out the X's.
  const char16_t dev[8] = {u'D', u'I', u'S', u'P', 0, u'X', u'X', u'X'};
  EXPECT_EQ(Utf8(dev, 8), "DISP");
  const char16_t full[3] = {u'a', u'b', u'c'};  // no NUL within the limit
  EXPECT_EQ(Utf8(full, 3), "abc");
  EXPECT_EQ(Utf8(nullptr, 3), "");
}

TEST(ErrorTest, SystemTexts) {
#ifdef _WIN32
  // Wine words its messages differently from Windows ("Access denied."):
  // check the shape only.
  for (DWORD code : {ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER}) {
    std::string t = ErrorText(code);
    // Stops the test here on an empty text, since back() on an empty string is undefined.
    ASSERT_FALSE(t.empty());
    EXPECT_NE(t.back(), '\n');
    EXPECT_NE(t.back(), '\r');
    // This prefix marks the fallback for codes without a system text, as 0x7FFF1234 shows below.
    EXPECT_EQ(t.find("winapi error"), std::string::npos);
  }
#else
  EXPECT_EQ(ErrorText(ERROR_ACCESS_DENIED), "Access is denied.");
  EXPECT_EQ(ErrorText(ERROR_SUCCESS), "The operation completed successfully.");
  EXPECT_EQ(SysError(ERROR_INVALID_PARAMETER).Message(), "The parameter is incorrect.");
#endif
  EXPECT_EQ(ErrorText(0x7FFF1234), "winapi error #2147422772");
  auto e = SysError(ERROR_INVALID_PARAMETER);
  EXPECT_EQ(e.Message(), ErrorText(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(e.Code(kErrno), ERROR_INVALID_PARAMETER);
  SetLastError(ERROR_INVALID_HANDLE);
  EXPECT_EQ(LastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(LastSysError().Message(), ErrorText(ERROR_INVALID_HANDLE));
}

TEST(ErrorTest, HResults) {
  auto e = HResultError("ProcessInput", static_cast<HRESULT>(0xC00D6D72));
  EXPECT_EQ(e.Message(), "ProcessInput: 0xC00D6D72");
  EXPECT_EQ(e.Code(kHResult), 0xC00D6D72);
  EXPECT_EQ(HResultError("SetOutputType", 1).Message(), "SetOutputType: 0x00000001");
  EXPECT_TRUE(Succeeded(S_OK));
  EXPECT_FALSE(Succeeded(S_FALSE));  // only 0 is success
}

TEST(ProcTest, MissingFunctionsAreValues) {
  EXPECT_TRUE(user32::GetSystemMetrics.Exists());
  static const Proc<int32_t(int32_t)> missing{"user32.dll", "NoSuchFunctionAnywhere"};
  static const Proc<int32_t(int32_t)> noDll{"nosuchmodule.dll", "GetSystemMetrics"};
  // One has a real DLL without the function, the other a real function name in a DLL that does not
  // exist.
  for (const auto* p : {&missing, &noDll}) {
    EXPECT_FALSE(p->Exists());
    EXPECT_EQ(p->Get(), nullptr);
    // Cleared first, so the code read below must come from the call.
    SetLastError(0);
    EXPECT_EQ((*p)(1), 0);
    EXPECT_EQ(LastError(), ERROR_PROC_NOT_FOUND);
  }
}

// A hand-made COM object: IUnknown plus two methods.
struct Obj {
  // Must stay the first field: a COM pointer leads to a pointer to the function table.
  void* const* table;
  int refs = 1;
  int32_t lastA = 0;
  double lastB = 0;
};
HRESULT qi(void*, const GUID*, void**) {
  return E_NOINTERFACE;
}
uint32_t addRef(void* p) {
  return ++static_cast<Obj*>(p)->refs;
}
uint32_t rel(void* p) {
  return --static_cast<Obj*>(p)->refs;
}
HRESULT set(void* p, int32_t a, double b) {
  static_cast<Obj*>(p)->lastA = a;
  static_cast<Obj*>(p)->lastB = b;
  return S_OK;
}
int64_t sum(void* p, int64_t x) {
  return static_cast<Obj*>(p)->lastA + x;
}

TEST(ComTest, CallsByPosition) {
  // IUnknown takes slots 0 to 2 in COM's fixed order, so set is 3 and sum is 4.
  void* const table[] = {reinterpret_cast<void*>(&qi), reinterpret_cast<void*>(&addRef),
                         reinterpret_cast<void*>(&rel), reinterpret_cast<void*>(&set),
                         reinterpret_cast<void*>(&sum)};
  Obj o{table};
  EXPECT_EQ(mcall(&o, 3, int32_t{7}, 2.5), S_OK);
  EXPECT_EQ(o.lastA, 7);
  EXPECT_EQ(o.lastB, 2.5);
  // Relies on the 7 stored by the call above: 7 + 35 = 42.
  EXPECT_EQ(mcall<int64_t>(&o, 4, int64_t{35}), 42);
  void* out = &o;
  EXPECT_EQ(mcall(&o, kQueryInterface, &IID_IUnknown, &out), E_NOINTERFACE);
  EXPECT_EQ(mcall<uint32_t>(&o, kAddRef), 2u);
  EXPECT_EQ(release(&o), 1u);
  EXPECT_EQ(release(nullptr), 0u);
}

TEST(ComTest, Guids) {
  constexpr GUID a{0x1, 0x2, 0x3, {1, 2, 3, 4, 5, 6, 7, 8}};
  constexpr GUID b{0x1, 0x2, 0x3, {1, 2, 3, 4, 5, 6, 7, 9}};
  static_assert(a == a);
  static_assert(!(a == b));
  EXPECT_FALSE(IID_IUnknown == a);
}

}  // namespace
}  // namespace win
