#pragma once

// The key status: how the store's inventory stands against the certificate the user has chosen, as
// a machine code and the Russian message the window shows.

#include <span>
#include <string>
#include <string_view>

#include "platform/certificate_store.hpp"

namespace orvik::certificates {

struct KeyStatus {
  std::string key_state;    // "ready", "certificate_missing", "key_missing", ...
  std::string key_message;  // empty for "ready"

  friend bool operator==(const KeyStatus&, const KeyStatus&) = default;
};

inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateCertificateMissing = "certificate_missing";
inline constexpr std::string_view kStateKeyMissing = "key_missing";
inline constexpr std::string_view kStateCertificateExpired = "certificate_expired";
inline constexpr std::string_view kStateChecking = "checking";
inline constexpr std::string_view kStateInventoryUnavailable = "inventory_unavailable";

inline constexpr std::string_view kMessageStoreEmpty =
    "Ключ не найден. Если ЭЦП хранится на носителе, вставьте его и обновите список. Если подписи "
    "ещё нет, откройте «Как получить сертификат».";
inline constexpr std::string_view kMessageChosenNotFound =
    "Ключ выбранного сертификата не найден. Вставьте вашу ЭЦП и обновите список либо выберите "
    "другой сертификат.";
inline constexpr std::string_view kMessageChosenNotValid =
    "Сертификат ещё не действует или срок его действия закончился. Выберите действующий "
    "сертификат.";
inline constexpr std::string_view kMessageChosenWithoutKey =
    "Ключ не найден. Вставьте носитель с вашей ЭЦП и обновите список.";
inline constexpr std::string_view kMessageNoValidWithKey =
    "Ключ не найден. Вставьте носитель с ЭЦП. Если он уже подключён, проверьте драйвер носителя "
    "и КриптоПро.";
inline constexpr std::string_view kMessageNoneValid =
    "Нет действующих сертификатов. Проверьте срок действия или получите новый сертификат.";
inline constexpr std::string_view kMessageChecking =
    "Проверяю электронную подпись на этом компьютере. Кабинет можно подключить в окне приложения.";
inline constexpr std::string_view kMessageInventoryUnavailable =
    "Не удалось проверить ЭЦП. Проверьте КриптоПро и подключение носителя.";

// Classifies `inventory` against `chosen_thumbprint` (empty when none is chosen;
// compared in the normal form). The
// first matching rule wins: empty store; the chosen certificate missing, not valid now or without
// key; some valid certificate with a key; some valid certificate; none valid.
[[nodiscard]] KeyStatus key_status(std::span<const platform::InventoryEntry> inventory,
                                   std::string_view chosen_thumbprint);

}  // namespace orvik::certificates
