// The Windows functions the agent calls, each bound by name in its DLL at
// first use. One declaration per function keeps every caller (and the
// simulated Windows) on the same signature.
#pragma once

#include "win/com.h"
#include "win/proc.h"
#include "win/types.h"

namespace win {

using ENUMWINDOWSPROC = BOOL (*)(HWND, LPARAM);

namespace user32 {
inline constexpr const char* kDll = "user32.dll";
// DPI awareness context handles are small negative pseudo-values.
inline const Proc<BOOL(intptr_t)> SetProcessDpiAwarenessContext{kDll,
                                                                "SetProcessDpiAwarenessContext"};
inline const Proc<BOOL()> SetProcessDPIAware{kDll, "SetProcessDPIAware"};
inline const Proc<int32_t(int32_t)> GetSystemMetrics{kDll, "GetSystemMetrics"};
inline const Proc<BOOL(HDC, const RECT*, MONITORENUMPROC, LPARAM)> EnumDisplayMonitors{
    kDll, "EnumDisplayMonitors"};
// Takes a MONITORINFO or MONITORINFOEXW, told apart by cbSize.
inline const Proc<BOOL(HMONITOR, MONITORINFOEXW*)> GetMonitorInfoW{kDll, "GetMonitorInfoW"};

inline const Proc<HDC(HWND)> GetDC{kDll, "GetDC"};
inline const Proc<int32_t(HWND, HDC)> ReleaseDC{kDll, "ReleaseDC"};
inline const Proc<BOOL(CURSORINFO*)> GetCursorInfo{kDll, "GetCursorInfo"};
inline const Proc<BOOL(POINT*)> GetCursorPos{kDll, "GetCursorPos"};
inline const Proc<BOOL(int32_t, int32_t)> SetCursorPos{kDll, "SetCursorPos"};
inline const Proc<BOOL(HICON, ICONINFO*)> GetIconInfo{kDll, "GetIconInfo"};
inline const Proc<BOOL(HDC, int32_t, int32_t, HICON, int32_t, int32_t, UINT, HBRUSH, UINT)>
    DrawIconEx{kDll, "DrawIconEx"};
inline const Proc<UINT(UINT, INPUT*, int32_t)> SendInput{kDll, "SendInput"};

inline const Proc<WORD(const WNDCLASSEXW*)> RegisterClassExW{kDll, "RegisterClassExW"};
inline const Proc<HWND(DWORD, const char16_t*, const char16_t*, DWORD, int32_t, int32_t, int32_t,
                       int32_t, HWND, HMENU, HINSTANCE, void*)>
    CreateWindowExW{kDll, "CreateWindowExW"};
inline const Proc<LRESULT(HWND, UINT, WPARAM, LPARAM)> DefWindowProcW{kDll, "DefWindowProcW"};
inline const Proc<BOOL(HWND)> DestroyWindow{kDll, "DestroyWindow"};
inline const Proc<void(int32_t)> PostQuitMessage{kDll, "PostQuitMessage"};
inline const Proc<BOOL(MSG*, HWND, UINT, UINT)> GetMessageW{kDll, "GetMessageW"};
inline const Proc<BOOL(const MSG*)> TranslateMessage{kDll, "TranslateMessage"};
inline const Proc<LRESULT(const MSG*)> DispatchMessageW{kDll, "DispatchMessageW"};
// The name is a text or a resource number (IDC_ARROW) cast to a pointer.
inline const Proc<HCURSOR(HINSTANCE, const char16_t*)> LoadCursorW{kDll, "LoadCursorW"};
// Likewise: an icon of the module's resources by its number.
inline const Proc<HICON(HINSTANCE, const char16_t*)> LoadIconW{kDll, "LoadIconW"};
inline const Proc<LRESULT(HWND, UINT, WPARAM, LPARAM)> SendMessageW{kDll, "SendMessageW"};
inline const Proc<BOOL(HWND, UINT, WPARAM, LPARAM)> PostMessageW{kDll, "PostMessageW"};
inline const Proc<BOOL(HWND, const char16_t*)> SetWindowTextW{kDll, "SetWindowTextW"};
inline const Proc<int32_t(HWND, char16_t*, int32_t)> GetWindowTextW{kDll, "GetWindowTextW"};
inline const Proc<BOOL(HWND, BOOL)> EnableWindow{kDll, "EnableWindow"};
inline const Proc<BOOL(HWND)> IsWindowEnabled{kDll, "IsWindowEnabled"};
inline const Proc<BOOL(HWND)> IsWindow{kDll, "IsWindow"};
inline const Proc<int32_t(HWND, const char16_t*, const char16_t*, UINT)> MessageBoxW{kDll,
                                                                                     "MessageBoxW"};
inline const Proc<BOOL(DWORD, ENUMWINDOWSPROC, LPARAM)> EnumThreadWindows{kDll,
                                                                          "EnumThreadWindows"};
inline const Proc<BOOL(HWND, ENUMWINDOWSPROC, LPARAM)> EnumChildWindows{kDll, "EnumChildWindows"};
inline const Proc<int32_t(HWND, char16_t*, int32_t)> GetClassNameW{kDll, "GetClassNameW"};
inline const Proc<int32_t(HWND)> GetDlgCtrlID{kDll, "GetDlgCtrlID"};
inline const Proc<BOOL(HWND, RECT*)> GetWindowRect{kDll, "GetWindowRect"};
inline const Proc<HWND(const char16_t*, const char16_t*)> FindWindowW{kDll, "FindWindowW"};
inline const Proc<intptr_t(HWND, int32_t)> GetWindowLongPtrW{kDll, "GetWindowLongPtrW"};
inline constexpr int32_t GWL_STYLE = -16;
inline constexpr int32_t GWL_EXSTYLE = -20;
inline const Proc<uintptr_t(HWND, int32_t)> GetClassLongPtrW{kDll, "GetClassLongPtrW"};
inline constexpr int32_t GCLP_HICON = -14;
}  // namespace user32

namespace gdi32 {
inline constexpr const char* kDll = "gdi32.dll";
inline const Proc<HDC(HDC)> CreateCompatibleDC{kDll, "CreateCompatibleDC"};
inline const Proc<BOOL(HDC)> DeleteDC{kDll, "DeleteDC"};
inline const Proc<HBITMAP(HDC, const BITMAPINFO*, UINT, void**, HANDLE, DWORD)> CreateDIBSection{
    kDll, "CreateDIBSection"};
inline const Proc<HGDIOBJ(HDC, HGDIOBJ)> SelectObject{kDll, "SelectObject"};
inline const Proc<BOOL(HGDIOBJ)> DeleteObject{kDll, "DeleteObject"};
inline const Proc<BOOL(HDC, int32_t, int32_t, int32_t, int32_t, HDC, int32_t, int32_t, DWORD)>
    BitBlt{kDll, "BitBlt"};
inline const Proc<BOOL(HDC, int32_t, int32_t, int32_t, int32_t, HDC, int32_t, int32_t, int32_t,
                       int32_t, DWORD)>
    StretchBlt{kDll, "StretchBlt"};
inline const Proc<int32_t(HDC, int32_t)> SetStretchBltMode{kDll, "SetStretchBltMode"};
inline const Proc<BOOL(HDC, int32_t, int32_t, POINT*)> SetBrushOrgEx{kDll, "SetBrushOrgEx"};
inline const Proc<HGDIOBJ(int32_t)> GetStockObject{kDll, "GetStockObject"};
}  // namespace gdi32

namespace kernel32 {
inline constexpr const char* kDll = "kernel32.dll";
inline const Proc<HMODULE(const char16_t*)> GetModuleHandleW{kDll, "GetModuleHandleW"};
inline const Proc<DWORD(DWORD, const void*, DWORD, DWORD, char16_t*, DWORD, void*)> FormatMessageW{
    kDll, "FormatMessageW"};
inline const Proc<DWORD()> GetCurrentThreadId{kDll, "GetCurrentThreadId"};
// Start-up of the agent process.
inline const Proc<BOOL(int32_t, char16_t*, DWORD*)> GetComputerNameExW{kDll, "GetComputerNameExW"};
inline const Proc<int32_t(DWORD, const char16_t*, int32_t, char16_t*, int32_t)> GetStringScripts{
    kDll, "GetStringScripts"};
inline const Proc<DWORD(DWORD, char16_t*)> GetTempPathW{kDll, "GetTempPathW"};
inline const Proc<DWORD(HMODULE, char16_t*, DWORD)> GetModuleFileNameW{kDll, "GetModuleFileNameW"};
inline const Proc<DWORD(const char16_t*)> GetFileAttributesW{kDll, "GetFileAttributesW"};
inline const Proc<BOOL(const char16_t*, void*)> CreateDirectoryW{kDll, "CreateDirectoryW"};
inline const Proc<HANDLE(const char16_t*, DWORD, DWORD, void*, DWORD, DWORD, HANDLE)> CreateFileW{
    kDll, "CreateFileW"};
inline const Proc<BOOL(HANDLE)> CloseHandle{kDll, "CloseHandle"};
// The console of the process that started this one (a terminal), for a
// program of the GUI subsystem, which gets none of its own.
inline constexpr DWORD ATTACH_PARENT_PROCESS = 0xFFFFFFFF;
inline constexpr DWORD STD_OUTPUT_HANDLE = 0xFFFFFFF5;  // (DWORD)-11
inline constexpr DWORD STD_ERROR_HANDLE = 0xFFFFFFF4;   // (DWORD)-12
inline constexpr DWORD FILE_TYPE_UNKNOWN = 0;
inline const Proc<BOOL(DWORD)> AttachConsole{kDll, "AttachConsole"};
inline const Proc<HANDLE(DWORD)> GetStdHandle{kDll, "GetStdHandle"};
inline const Proc<BOOL(DWORD, HANDLE)> SetStdHandle{kDll, "SetStdHandle"};
inline const Proc<DWORD(HANDLE)> GetFileType{kDll, "GetFileType"};
using PHANDLER_ROUTINE = BOOL (*)(DWORD);
inline const Proc<BOOL(PHANDLER_ROUTINE, BOOL)> SetConsoleCtrlHandler{kDll,
                                                                      "SetConsoleCtrlHandler"};
}  // namespace kernel32

namespace secur32 {
inline constexpr const char* kDll = "secur32.dll";
// The account as DOMAIN\name (NameSamCompatible = 2).
inline const Proc<BOOL(int32_t, char16_t*, DWORD*)> GetUserNameExW{kDll, "GetUserNameExW"};
}  // namespace secur32

namespace crypt32 {
inline constexpr const char* kDll = "crypt32.dll";
// A certificate as its store hands it out (the encoding is X.509 ASN.1 for
// the stores the agent reads).
struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  const BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  void* pCertInfo;
  HANDLE hCertStore;
};
static_assert(sizeof(CERT_CONTEXT) == 40);
static_assert(offsetof(CERT_CONTEXT, pbCertEncoded) == 8);
static_assert(offsetof(CERT_CONTEXT, cbCertEncoded) == 16);
static_assert(offsetof(CERT_CONTEXT, hCertStore) == 32);
inline constexpr DWORD X509_ASN_ENCODING = 0x1;
inline const Proc<BOOL(HANDLE, DWORD)> CertCloseStore{kDll, "CertCloseStore"};
inline const Proc<BOOL(const char16_t*, const BYTE*, DWORD)>
    CertAddEncodedCertificateToSystemStoreW{kDll, "CertAddEncodedCertificateToSystemStoreW"};
// CertOpenStore's provider is a small number cast to a text pointer.
inline constexpr uintptr_t CERT_STORE_PROV_SYSTEM_W = 10;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 2u << 16;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
inline const Proc<HANDLE(uintptr_t, DWORD, ULONG_PTR, DWORD, const void*)> CertOpenStore{
    kDll, "CertOpenStore"};
inline const Proc<BOOL(HANDLE, DWORD, const BYTE*, DWORD, DWORD, const CERT_CONTEXT**)>
    CertAddEncodedCertificateToStore{kDll, "CertAddEncodedCertificateToStore"};
// A store of the caller's own that lives in memory only.
inline constexpr uintptr_t CERT_STORE_PROV_MEMORY = 2;
inline constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;

// A certificate of the caller's own, outside any store; freed with
// CertFreeCertificateContext.
inline const Proc<const CERT_CONTEXT*(DWORD, const BYTE*, DWORD)> CertCreateCertificateContext{
    kDll, "CertCreateCertificateContext"};
inline const Proc<BOOL(const CERT_CONTEXT*)> CertFreeCertificateContext{
    kDll, "CertFreeCertificateContext"};

// ---- chain building and policy ----
struct CERT_TRUST_STATUS {
  DWORD dwErrorStatus;  // CERT_TRUST_* error bits
  DWORD dwInfoStatus;
};
static_assert(sizeof(CERT_TRUST_STATUS) == 8);

// CTL_USAGE, also named CERT_ENHKEY_USAGE: a list of usage object identifiers.
struct CTL_USAGE {
  DWORD cUsageIdentifier;
  const char* const* rgpszUsageIdentifier;
};
static_assert(sizeof(CTL_USAGE) == 16);
static_assert(offsetof(CTL_USAGE, rgpszUsageIdentifier) == 8);

struct CERT_USAGE_MATCH {
  DWORD dwType;  // USAGE_MATCH_TYPE_AND or _OR
  CTL_USAGE Usage;
};
static_assert(sizeof(CERT_USAGE_MATCH) == 24);
static_assert(offsetof(CERT_USAGE_MATCH, Usage) == 8);
inline constexpr DWORD USAGE_MATCH_TYPE_AND = 0;

// The first, always present part of CERT_CHAIN_PARA; cbSize tells the
// system that the optional fields after it are absent.
struct CERT_CHAIN_PARA {
  DWORD cbSize;
  CERT_USAGE_MATCH RequestedUsage;
};
static_assert(sizeof(CERT_CHAIN_PARA) == 32);
static_assert(offsetof(CERT_CHAIN_PARA, RequestedUsage) == 8);

// Only read by the agent, never built.
struct CERT_CHAIN_CONTEXT {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cChain;
  void* const* rgpChain;  // CERT_SIMPLE_CHAIN*
  DWORD cLowerQualityChainContext;
  const CERT_CHAIN_CONTEXT* const* rgpLowerQualityChainContext;
  BOOL fHasRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
  DWORD dwCreateFlags;
  GUID ChainId;
};
static_assert(sizeof(CERT_CHAIN_CONTEXT) == 72);
static_assert(offsetof(CERT_CHAIN_CONTEXT, TrustStatus) == 4);
static_assert(offsetof(CERT_CHAIN_CONTEXT, rgpChain) == 16);
static_assert(offsetof(CERT_CHAIN_CONTEXT, ChainId) == 52);

struct CERT_CHAIN_POLICY_PARA {
  DWORD cbSize;
  DWORD dwFlags;
  void* pvExtraPolicyPara;
};
static_assert(sizeof(CERT_CHAIN_POLICY_PARA) == 16);
static_assert(offsetof(CERT_CHAIN_POLICY_PARA, pvExtraPolicyPara) == 8);

// SSL_EXTRA_CERT_CHAIN_POLICY_PARA (HTTPSPolicyCallbackData).
struct SSL_EXTRA_CERT_CHAIN_POLICY_PARA {
  DWORD cbSize;
  DWORD dwAuthType;  // AUTHTYPE_SERVER: the peer is a server
  DWORD fdwChecks;   // SECURITY_FLAG_IGNORE_* errors to overlook; the agent overlooks none
  const char16_t* pwszServerName;
};
static_assert(sizeof(SSL_EXTRA_CERT_CHAIN_POLICY_PARA) == 24);
static_assert(offsetof(SSL_EXTRA_CERT_CHAIN_POLICY_PARA, pwszServerName) == 16);
inline constexpr DWORD AUTHTYPE_SERVER = 2;

struct CERT_CHAIN_POLICY_STATUS {
  DWORD cbSize;
  DWORD dwError;  // 0 when the chain satisfies the policy, else a CERT_E_ or TRUST_E_ code
  LONG lChainIndex;
  LONG lElementIndex;
  void* pvExtraPolicyStatus;
};
static_assert(sizeof(CERT_CHAIN_POLICY_STATUS) == 24);
static_assert(offsetof(CERT_CHAIN_POLICY_STATUS, pvExtraPolicyStatus) == 16);

// The policy is a small number cast to a text pointer, like the store
// providers.
inline constexpr uintptr_t CERT_CHAIN_POLICY_SSL = 4;
inline constexpr const char* szOID_PKIX_KP_SERVER_AUTH = "1.3.6.1.5.5.7.3.1";

// What dwError says (HRESULTs of the trust providers).
inline constexpr DWORD CERT_E_EXPIRED = 0x800B0101;
inline constexpr DWORD CERT_E_UNTRUSTEDROOT = 0x800B0109;
inline constexpr DWORD CERT_E_CHAINING = 0x800B010A;
inline constexpr DWORD CERT_E_REVOKED = 0x800B010C;
inline constexpr DWORD CERT_E_CN_NO_MATCH = 0x800B010F;
inline constexpr DWORD CERT_E_WRONG_USAGE = 0x800B0110;
inline constexpr DWORD TRUST_E_EXPLICIT_DISTRUST = 0x800B0111;
inline constexpr DWORD TRUST_E_CERT_SIGNATURE = 0x80096004;

// The engine 0 is the current user's (HCCE_CURRENT_USER); the time nullptr
// is now (the parameter is a FILETIME*); the reserved argument is nullptr.
inline const Proc<BOOL(HANDLE, const CERT_CONTEXT*, const void*, HANDLE, const CERT_CHAIN_PARA*,
                       DWORD, void*, const CERT_CHAIN_CONTEXT**)>
    CertGetCertificateChain{kDll, "CertGetCertificateChain"};
inline const Proc<void(const CERT_CHAIN_CONTEXT*)> CertFreeCertificateChain{
    kDll, "CertFreeCertificateChain"};
// TRUE when the policy could be checked at all; the verdict is in the status.
inline const Proc<BOOL(uintptr_t, const CERT_CHAIN_CONTEXT*, const CERT_CHAIN_POLICY_PARA*,
                       CERT_CHAIN_POLICY_STATUS*)>
    CertVerifyCertificateChainPolicy{kDll, "CertVerifyCertificateChainPolicy"};
}  // namespace crypt32

namespace ole32 {
inline constexpr const char* kDll = "ole32.dll";
inline constexpr DWORD COINIT_MULTITHREADED = 0;
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_ALL = 0x17;
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline const Proc<HRESULT(void*, DWORD)> CoInitializeEx{kDll, "CoInitializeEx", kProcNotFound};
inline const Proc<void()> CoUninitialize{kDll, "CoUninitialize"};
// The out parameter is a CO_MTA_USAGE_COOKIE.
inline const Proc<HRESULT(void**)> CoIncrementMTAUsage{kDll, "CoIncrementMTAUsage", kProcNotFound};
inline const Proc<HRESULT(const GUID*, void*, DWORD, const GUID*, void**)> CoCreateInstance{
    kDll, "CoCreateInstance", kProcNotFound};
inline const Proc<void*(size_t)> CoTaskMemAlloc{kDll, "CoTaskMemAlloc"};
inline const Proc<void(void*)> CoTaskMemFree{kDll, "CoTaskMemFree"};
}  // namespace ole32

namespace mfplat {
inline constexpr const char* kDll = "mfplat.dll";
inline constexpr DWORD MF_VERSION = 0x00020070;
inline constexpr DWORD MFSTARTUP_FULL = 0;
// The out parameters are IMFMediaType**, IMFSample** and IMFMediaBuffer**.
inline const Proc<HRESULT(DWORD, DWORD)> MFStartup{kDll, "MFStartup", kProcNotFound};
inline const Proc<HRESULT(void**)> MFCreateMediaType{kDll, "MFCreateMediaType", kProcNotFound};
inline const Proc<HRESULT(void**)> MFCreateSample{kDll, "MFCreateSample", kProcNotFound};
inline const Proc<HRESULT(DWORD, void**)> MFCreateMemoryBuffer{kDll, "MFCreateMemoryBuffer",
                                                               kProcNotFound};

// Transform messages (MFT_MESSAGE_TYPE).
inline constexpr UINT MFT_MESSAGE_NOTIFY_BEGIN_STREAMING = 0x10000000;
inline constexpr UINT MFT_MESSAGE_NOTIFY_END_STREAMING = 0x10000001;
inline constexpr UINT MFT_MESSAGE_NOTIFY_END_OF_STREAM = 0x10000002;
inline constexpr UINT MFT_MESSAGE_NOTIFY_START_OF_STREAM = 0x10000003;

inline constexpr HRESULT MF_E_INVALIDMEDIATYPE = static_cast<HRESULT>(0xC00D36B4);
inline constexpr HRESULT MF_E_NOTACCEPTING = static_cast<HRESULT>(0xC00D36B5);
inline constexpr HRESULT MF_E_BUFFERTOOSMALL = static_cast<HRESULT>(0xC00D36B1);
inline constexpr HRESULT MF_E_INVALIDSTREAMNUMBER = static_cast<HRESULT>(0xC00D36B3);
inline constexpr HRESULT MF_E_NOT_INITIALIZED = static_cast<HRESULT>(0xC00D36B6);
inline constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = static_cast<HRESULT>(0xC00D36E6);
inline constexpr HRESULT MF_E_TRANSFORM_TYPE_NOT_SET = static_cast<HRESULT>(0xC00D6D60);
inline constexpr HRESULT MF_E_TRANSFORM_STREAM_CHANGE = static_cast<HRESULT>(0xC00D6D61);
inline constexpr HRESULT MF_E_TRANSFORM_NEED_MORE_INPUT = static_cast<HRESULT>(0xC00D6D72);

struct MFT_OUTPUT_STREAM_INFO {
  DWORD dwFlags;
  DWORD cbSize;
  DWORD cbAlignment;
};
static_assert(sizeof(MFT_OUTPUT_STREAM_INFO) == 12);

struct MFT_OUTPUT_DATA_BUFFER {
  DWORD dwStreamID;
  void* pSample;  // IMFSample*
  DWORD dwStatus;
  void* pEvents;  // IMFCollection*
};
static_assert(sizeof(MFT_OUTPUT_DATA_BUFFER) == 32);
static_assert(offsetof(MFT_OUTPUT_DATA_BUFFER, pSample) == 8);
static_assert(offsetof(MFT_OUTPUT_DATA_BUFFER, pEvents) == 24);
}  // namespace mfplat

}  // namespace win
