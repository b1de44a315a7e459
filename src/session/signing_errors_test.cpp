/*
 * Checks signing_login_error against a table of ComError inputs, each a message, an optional
 * HRESULT and a store code. Each input is paired with the LoginError message and code expected.
 * The cases follow the order of the rules: store codes, then a code with a message and no HRESULT,
 * then carrier and key HRESULTs, then certificate-check refusals, and last the general answer.
 */
#include "session/signing_errors.hpp"

#include <gtest/gtest.h>

#include "session/session_manager.hpp"

namespace orvik::session {
namespace {

TEST(SigningErrorsTest, MapsTheStoreErrorByTheFirstMatchingRule) {
  using namespace session_messages;
  // The expected texts come from the same session_messages constants that signing_errors uses, so
  // rewording a message does not break the table.
  const std::string key(kKeyMissing);
  const std::string carrier(kCarrierMissing);
  const std::string other(kSigningUnavailable);
  struct Case {
    platform::ComError error;
    std::string message;
    std::string code;
  };
  // A store code of "key_missing" or "carrier_missing" wins even where the HRESULT alone would
  // give the other answer. A code with an empty message falls to the general answer. A message
  // without the HRESULT suffix is kept whole, because the text before ": " holds a space. A
  // message that is only the member name and the suffix leaves an empty reason, so it falls back
  // to the general message.
  const Case cases[] = {
      {{"x", std::nullopt, "key_missing"}, key, "key_missing"},
      {{"x", 0x8010000C, "key_missing"}, key, "key_missing"},
      {{"x", std::nullopt, "carrier_missing"}, carrier, "carrier_missing"},
      {{"x", 0x8009000D, "carrier_missing"}, carrier, "carrier_missing"},
      {{"Пин-код заблокирован.", std::nullopt, "pin_locked"},
       "Пин-код заблокирован. Подключение не завершено.",
       "signing_unavailable"},
      {{"", std::nullopt, "pin_locked"}, other, "signing_unavailable"},
      {{"x", 0x8010000C, ""}, carrier, "carrier_missing"},
      {{"x", 0x80100069, ""}, carrier, "carrier_missing"},
      {{"x", 0x8009000D, ""}, key, "key_missing"},
      {{"x", 0x80090016, ""}, key, "key_missing"},
      {{"x", 0x80090016, "pin_locked"}, key, "key_missing"},
      {{"x", 0x80004005, ""}, other, "signing_unavailable"},
      {{"Сертификат не найден.", std::nullopt, ""}, other, "signing_unavailable"},
      // A certificate refused by the check before signing shows the check's own reason.
      {{"SignCades: Корень не доверен. (0x800B0109)", 0x800B0109, ""},
       "Корень не доверен. Подключение не завершено.",
       "signing_unavailable"},
      {{"SignCades: Цепочка не построена. (0x800B010A)", 0x800B010A, ""},
       "Цепочка не построена. Подключение не завершено.",
       "signing_unavailable"},
      {{"SignCades: Срок закончился. (0x800B0101)", 0x800B0101, ""},
       "Срок закончился. Подключение не завершено.",
       "signing_unavailable"},
      {{"SignCades: Подпись в цепочке недействительна. (0x80096004)", 0x80096004, ""},
       "Подпись в цепочке недействительна. Подключение не завершено.",
       "signing_unavailable"},
      {{"SignCades: Сертификат отозван. (0x80092010)", 0x80092010, ""},
       "Сертификат отозван. Подключение не завершено.",
       "signing_unavailable"},
      {{"Цепочка не построена: нет корня.", 0x800B010A, ""},
       "Цепочка не построена: нет корня. Подключение не завершено.",
       "signing_unavailable"},
      {{"SignCades:  (0x800B010A)", 0x800B010A, ""}, other, "signing_unavailable"},
      {{"SignCades: Ошибка. (0x80090008)", 0x80090008, ""}, other, "signing_unavailable"},
  };
  // Each failure names the input; a missing HRESULT prints as 0.
  for (const Case& c : cases) {
    const backend::LoginError mapped = signing_login_error(c.error);
    EXPECT_EQ(mapped.message, c.message) << c.error.message << " code " << c.error.code
                                         << " hresult " << c.error.hresult.value_or(0);
    EXPECT_EQ(mapped.code, c.code) << c.error.message << " code " << c.error.code;
  }
}

}  // namespace
}  // namespace orvik::session
