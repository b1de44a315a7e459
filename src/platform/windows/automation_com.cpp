/*
 * Implements late-bound automation over COM IDispatch. ComAutomation::create enters a per-thread
 * apartment, resolves the ProgID and wraps the created IDispatch in a ComObject; get, put,
 * put_reference and call all go through invoke, which looks up the member's DISPID, turns
 * AutomationValues into VARIANTs with fill, calls Invoke and converts the result back with
 * value_of. Failures become ComError values naming the member, a description and the HRESULT.
 */
#include "platform/windows/automation_com.hpp"

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
// clang-format on

#include <fmt/format.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/windows/windows_text.hpp"

namespace orvik::platform::win {
namespace {

// COM on this thread, in a single-threaded apartment, for as long as the thread lives. A thread
// that already runs COM in another apartment keeps it: objects can be made there too.
class ComApartment {
 public:
  // S_OK and S_FALSE both succeed and are balanced by CoUninitialize in the destructor;
  // RPC_E_CHANGED_MODE, for a thread already in another apartment, fails and is left alone.
  ComApartment() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  HRESULT result_;
};

// The thread_local is built on the first call on each thread and destroyed when that thread ends,
// so COM starts once per thread and stays up for its objects.
void enter_apartment() { thread_local const ComApartment apartment; }

// Keeps the HRESULT's bits: DISP_E_UNKNOWNNAME becomes 0x80020006, the form the messages print.
std::uint32_t as_code(HRESULT result) { return static_cast<std::uint32_t>(result); }

// A BSTR owned.
class Bstr {
 public:
  explicit Bstr(std::string_view text) {
    const std::wstring wide = windows::to_wide_replacing(text);
    value_ = ::SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  }
  ~Bstr() { ::SysFreeString(value_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  [[nodiscard]] BSTR release() { return std::exchange(value_, nullptr); }

 private:
  BSTR value_ = nullptr;
};

// A VARIANT cleared when it goes.
class Variant {
 public:
  Variant() { ::VariantInit(&value_); }
  ~Variant() { ::VariantClear(&value_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  // The source is reset to VT_EMPTY so that only the new owner clears the contents.
  Variant(Variant&& other) noexcept : value_(other.value_) { ::VariantInit(&other.value_); }
  VARIANT* get() { return &value_; }

 private:
  VARIANT value_;
};

std::string text_of(BSTR text) {
  // A null BSTR counts as empty text; the length comes from the BSTR's own prefix, so embedded
  // nulls are kept.
  if (text == nullptr) return {};
  return windows::to_utf8_replacing(std::wstring_view(text, ::SysStringLen(text)));
}

void fill(VARIANT& out, const AutomationValue& value);

AutomationValue value_of(const VARIANT& in);

class ComObject final : public AutomationObject {
 public:
  explicit ComObject(IDispatch* dispatch) : dispatch_(dispatch) {}  // takes the reference
  ~ComObject() override { dispatch_->Release(); }

  [[nodiscard]] IDispatch* dispatch() const { return dispatch_; }

  std::expected<AutomationValue, ComError> get(std::string_view member) override {
    return invoke(member, DISPATCH_PROPERTYGET, {});
  }
  std::expected<void, ComError> put(std::string_view member,
                                    const AutomationValue& value) override {
    auto done = invoke(member, DISPATCH_PROPERTYPUT, std::span(&value, 1));
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  }
  std::expected<void, ComError> put_reference(std::string_view member,
                                              const AutomationValue& value) override {
    auto done = invoke(member, DISPATCH_PROPERTYPUTREF, std::span(&value, 1));
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  }
  std::expected<AutomationValue, ComError> call(
      std::string_view member, std::span<const AutomationValue> arguments) override {
    // As a script calls it: a method, or a property that takes arguments ("Item").
    return invoke(member, DISPATCH_METHOD | DISPATCH_PROPERTYGET, arguments);
  }

 private:
  std::expected<AutomationValue, ComError> invoke(std::string_view member, WORD flags,
                                                  std::span<const AutomationValue> arguments) {
    std::wstring name = windows::to_wide_replacing(member);
    LPOLESTR names[] = {name.data()};
    DISPID id = DISPID_UNKNOWN;
    // The DISPID is looked up on every call; an unknown name fails here with the member name and
    // the system's text.
    const HRESULT found = dispatch_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(found)) {
      return std::unexpected(ComError{
          fmt::format("{}: {}", member, windows::error_text(as_code(found))), as_code(found), ""});
    }

    // Arguments go last to first.
    std::vector<Variant> slots(arguments.size());
    // passed holds bitwise copies of the slots' VARIANTs: Invoke reads them, while the slots keep
    // ownership and clear strings and object references when invoke returns.
    std::vector<VARIANTARG> passed(arguments.size());
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      // Reversed as IDispatch expects: arguments {key, value} give rgvarg[0] = value and rgvarg[1]
      // = key.
      fill(*slots[i].get(), arguments[arguments.size() - 1 - i]);
      passed[i] = *slots[i].get();
    }
    DISPID put_id = DISPID_PROPERTYPUT;
    DISPPARAMS parameters{};
    parameters.rgvarg = passed.empty() ? nullptr : passed.data();
    parameters.cArgs = static_cast<UINT>(passed.size());
    // IDispatch requires a property put to name its argument DISPID_PROPERTYPUT; put_id stays
    // alive until Invoke has read it.
    if (flags == DISPATCH_PROPERTYPUT || flags == DISPATCH_PROPERTYPUTREF) {
      parameters.rgdispidNamedArgs = &put_id;
      parameters.cNamedArgs = 1;
    }
    Variant result;
    EXCEPINFO exception{};
    UINT wrong_argument = 0;
    const HRESULT called = dispatch_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &parameters,
                                             result.get(), &exception, &wrong_argument);
    // The result Variant is cleared on either path; value_of has already taken its own reference
    // or copy.
    if (FAILED(called)) return std::unexpected(call_failure(member, called, exception));
    return value_of(*result.get());
  }

  static ComError call_failure(std::string_view member, HRESULT called, EXCEPINFO& exception) {
    // A server may leave the EXCEPINFO to be filled only on request through pfnDeferredFillIn, so
    // it is called before the description and scode are read.
    if (called == DISP_E_EXCEPTION && exception.pfnDeferredFillIn != nullptr) {
      exception.pfnDeferredFillIn(&exception);
    }
    std::string description;
    std::uint32_t code = as_code(called);
    if (called == DISP_E_EXCEPTION) {
      description = text_of(exception.bstrDescription);
      // The server's scode, when given, replaces DISP_E_EXCEPTION as the reported code.
      if (exception.scode != 0) code = as_code(exception.scode);
    }
    ::SysFreeString(exception.bstrSource);
    ::SysFreeString(exception.bstrDescription);
    ::SysFreeString(exception.bstrHelpFile);
    // Trailing line breaks and spaces are cut: for member Add, a description "Key exists" followed
    // by a line break, with scode 0, gives "Add: Key exists (0x80020009)".
    while (!description.empty() && (description.back() == '\n' || description.back() == '\r' ||
                                    description.back() == ' ')) {
      description.pop_back();
    }
    // With no description left, the system's text for the code fills the message's middle part.
    if (description.empty()) description = windows::error_text(code);
    return ComError{fmt::format("{}: {} (0x{:08X})", member, description, code), code, ""};
  }

  IDispatch* dispatch_;
};

void fill(VARIANT& out, const AutomationValue& value) {
  ::VariantInit(&out);
  // VariantInit leaves VT_EMPTY, so a value matched by no branch below is passed as an empty
  // argument.
  if (const auto* flag = std::get_if<bool>(&value)) {
    out.vt = VT_BOOL;
    out.boolVal = *flag ? VARIANT_TRUE : VARIANT_FALSE;
  } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    // Integers in the 32-bit range go as VT_I4: 1 becomes VT_I4, 5000000000 becomes VT_I8.
    if (*integer >= INT32_MIN && *integer <= INT32_MAX) {
      out.vt = VT_I4;
      out.lVal = static_cast<LONG>(*integer);
    } else {
      out.vt = VT_I8;
      out.llVal = *integer;
    }
  } else if (const auto* number = std::get_if<double>(&value)) {
    out.vt = VT_R8;
    out.dblVal = *number;
  } else if (const auto* date = std::get_if<AutomationDate>(&value)) {
    out.vt = VT_DATE;
    out.date = date->days;
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    Bstr bstr(*text);
    out.vt = VT_BSTR;
    // The VARIANT now owns the BSTR; the slot's VariantClear frees it.
    out.bstrVal = bstr.release();
  } else if (const auto* object = std::get_if<std::shared_ptr<AutomationObject>>(&value)) {
    // Only this runtime's own objects can be handed to a COM call.
    const auto* com = dynamic_cast<const ComObject*>(object->get());
    // An object of another implementation leaves the argument VT_EMPTY; a ComObject's interface is
    // AddRef'd because VariantClear will release it.
    if (com != nullptr) {
      com->dispatch()->AddRef();
      out.vt = VT_DISPATCH;
      out.pdispVal = com->dispatch();
    }
  }
}

AutomationValue value_of(const VARIANT& in) {
  const VARIANT* value = &in;
  // A VT_BYREF | VT_VARIANT result is read through one level of reference.
  if (value->vt == (VT_BYREF | VT_VARIANT) && value->pvarVal != nullptr) value = value->pvarVal;
  switch (value->vt) {
    case VT_BOOL:
      return value->boolVal != VARIANT_FALSE;
    case VT_I1:
      return std::int64_t{value->cVal};
    case VT_UI1:
      return std::int64_t{value->bVal};
    case VT_I2:
      return std::int64_t{value->iVal};
    case VT_UI2:
      return std::int64_t{value->uiVal};
    case VT_I4:
      return std::int64_t{value->lVal};
    case VT_UI4:
      return std::int64_t{value->ulVal};
    case VT_INT:
      return std::int64_t{value->intVal};
    case VT_UINT:
      return std::int64_t{value->uintVal};
    case VT_I8:
      return std::int64_t{value->llVal};
    case VT_UI8:
      return static_cast<std::int64_t>(value->ullVal);
    case VT_R4:
      return static_cast<double>(value->fltVal);
    case VT_R8:
      return value->dblVal;
    case VT_DATE:
      return AutomationDate{value->date};
    case VT_BSTR:
      return text_of(value->bstrVal);
    case VT_DISPATCH:
      if (value->pdispVal == nullptr) return AutomationValue();
      // The new ComObject needs a reference of its own, because the VARIANT it came from still
      // releases its reference when cleared.
      value->pdispVal->AddRef();
      return std::shared_ptr<AutomationObject>(std::make_shared<ComObject>(value->pdispVal));
    default:
      return AutomationValue();
  }
}

class ComAutomation final : public AutomationRuntime {
 public:
  std::expected<std::shared_ptr<AutomationObject>, ComError> create(
      std::string_view prog_id, std::string_view missing_message) const override {
    enter_apartment();
    const std::wstring name = windows::to_wide_replacing(prog_id);
    CLSID clsid{};
    // An unknown ProgID gives the caller's missing_message with no HRESULT, so callers can tell an
    // unregistered component from one that failed to start.
    if (FAILED(::CLSIDFromProgID(name.c_str(), &clsid))) {
      return std::unexpected(ComError{std::string(missing_message), {}, ""});
    }
    IDispatch* dispatch = nullptr;
    const HRESULT created =
        ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                           IID_IDispatch, reinterpret_cast<void**>(&dispatch));
    // A success that left no interface is reported as E_NOINTERFACE.
    if (FAILED(created) || dispatch == nullptr) {
      const std::uint32_t code = as_code(FAILED(created) ? created : E_NOINTERFACE);
      return std::unexpected(
          ComError{fmt::format("{}: {}", prog_id, windows::error_text(code)), code, ""});
    }
    return std::make_shared<ComObject>(dispatch);
  }
};

}  // namespace

const AutomationRuntime& com_automation() {
  // Built once, on first use; it holds no state, and each create enters the apartment of its
  // calling thread.
  static const ComAutomation runtime;
  return runtime;
}

}  // namespace orvik::platform::win
