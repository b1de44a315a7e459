/*
 * Supplies the demo workspace's fixed JSON content and canned chat replies. Each function builds a
 * new value on every call. All timestamps come from minutes_ago against the current clock, so
 * repeated calls return the same items with times that move forward. demo_reply chooses its answer
 * by looking for substrings in the message.
 */
#include "demo_data.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "request_log.hpp"

namespace orvik::standin {
namespace {

using nlohmann::json;

// Subtracts whole minutes from the system clock and formats the result with rfc3339_utc. For
// example, minutes_ago(4) at 10:00 UTC gives a 09:56 time.
std::string minutes_ago(int minutes) {
  return rfc3339_utc(std::chrono::system_clock::now() - std::chrono::minutes(minutes));
}

}  // namespace

// Three cabinets with ids 101 to 103; only the first has "selected" set to true.
json demo_cabinets() {
  return json::array({
      {{"id", 101},
       {"name", "ООО «Северная мануфактура»"},
       {"inn", "7704218830"},
       {"role", "Производитель"},
       {"product_groups", {"Обувь", "Лёгкая промышленность"}},
       {"selected", true}},
      {{"id", 102},
       {"name", "ООО «Торговый дом Волна»"},
       {"inn", "5029241187"},
       {"role", "Импортёр"},
       {"product_groups", {"Парфюмерия"}},
       {"selected", false}},
      {{"id", 103},
       {"name", "ИП Лебедева Анна Викторовна"},
       {"inn", "500100732259"},
       {"role", "Оптовая торговля"},
       {"product_groups", {"Молочная продукция"}},
       {"selected", false}},
  });
}

// Each item has a machine-readable state and a Russian state_text for display. They are ordered
// newest first: 4, 11 and 38 minutes ago.
json demo_watch() {
  return {{"items", json::array({
                        {{"id", "order-5521"},
                         {"title", "Заказ кодов № 5521 · Обувь, 1 200 кодов"},
                         {"state", "in_progress"},
                         {"state_text", "Эмиссия кодов"},
                         {"updated_at", minutes_ago(4)}},
                        {{"id", "box-8812"},
                         {"title", "Короб 046070122 · агрегация 24 шт."},
                         {"state", "ready"},
                         {"state_text", "Готов к печати этикетки"},
                         {"updated_at", minutes_ago(11)}},
                        {{"id", "upd-3307"},
                         {"title", "УПД № 3307 от ООО «Рассвет»"},
                         {"state", "waiting"},
                         {"state_text", "Ожидает подписи"},
                         {"updated_at", minutes_ago(38)}},
                    })}};
}

// Ids descend with age (2, 26 and 95 minutes ago), there is one item per level (warning, info,
// error), and only the oldest is marked read.
json demo_notifications() {
  return {{"notifications",
           json::array({
               {{"id", 7041},
                {"level", "warning"},
                {"text", "Сертификат электронной подписи истекает через 14 дней."},
                {"time", minutes_ago(2)},
                {"read", false}},
               {{"id", 7040},
                {"level", "info"},
                {"text", "Честный знак принял отчёт о нанесении № 1183."},
                {"time", minutes_ago(26)},
                {"read", false}},
               {{"id", 7036},
                {"level", "error"},
                {"text", "Отклонено 3 кода в документе ввода в оборот № 902: коды уже в обороте."},
                {"time", minutes_ago(95)},
                {"read", true}},
           })}};
}

// The report and the protocol use the same minute offsets as their notifications (26 and 95), so
// related items show matching times. Each minutes_ago call reads the clock separately.
json demo_artifacts() {
  return {{"artifacts", json::array({
                            {{"id", "a-1183"},
                             {"title", "Отчёт о нанесении № 1183"},
                             {"kind", "pdf"},
                             {"size", 48211},
                             {"created_at", minutes_ago(26)}},
                            {{"id", "a-5521"},
                             {"title", "Коды маркировки, заказ № 5521"},
                             {"kind", "csv"},
                             {"size", 96004},
                             {"created_at", minutes_ago(61)}},
                            {{"id", "a-0902"},
                             {"title", "Ввод в оборот № 902, протокол"},
                             {"kind", "xlsx"},
                             {"size", 17350},
                             {"created_at", minutes_ago(95)}},
                        })}};
}

// Progress is a 0 to 100 figure: the running operation is at 62, and both the finished and the
// failed operation report 100.
json demo_operations() {
  return {{"operations", json::array({
                             {{"id", "op-9007"},
                              {"title", "Агрегация коробов, смена 2"},
                              {"status", "running"},
                              {"status_text", "Выполняется"},
                              {"progress", 62},
                              {"started_at", minutes_ago(14)}},
                             {{"id", "op-9006"},
                              {"title", "Ввод в оборот, 240 кодов"},
                              {"status", "done"},
                              {"status_text", "Проведено"},
                              {"progress", 100},
                              {"started_at", minutes_ago(47)}},
                             {{"id", "op-9003"},
                              {"title", "Списание брака, 3 кода"},
                              {"status", "failed"},
                              {"status_text", "Ошибка"},
                              {"progress", 100},
                              {"started_at", minutes_ago(95)}},
                         })}};
}

// Each suggestion contains one of demo_reply's keywords ("заказ", "отчёт", "902", "этикет"), so
// each one gets its own canned answer.
json demo_suggestions() {
  return {{"suggestions",
           {"Какие заказы кодов ещё в обработке?", "Подготовь отчёт о нанесении за сегодня",
            "Почему отклонён документ № 902?", "Напечатай этикетки для готовых коробов"}}};
}

json default_preferences() {
  return {{"language", "ru"}, {"theme", "light"}, {"notify_sound", true}, {"compact", false}};
}

// Matching is a case-sensitive search on the UTF-8 bytes, and the first test that matches wins. A
// message that mentions both an order and 902 gets the order answer, and "Заказ" with a capital
// letter does not match "заказ".
std::string demo_reply(std::string_view message) {
  const std::string text(message);
  if (text.find("заказ") != std::string::npos) {
    return "В обработке один заказ: № 5521 (обувь, 1 200 кодов), эмиссия займёт несколько минут.";
  }
  // Both spellings of the word for "report", with ё and with е, are accepted.
  if (text.find("отчёт") != std::string::npos || text.find("отчет") != std::string::npos) {
    return "Отчёт о нанесении за сегодня готов: 1 183 кода. Подписать и отправить в Честный знак?";
  }
  if (text.find("902") != std::string::npos) {
    return "В документе № 902 три кода уже введены в оборот другим документом. Исключить их и "
           "отправить документ повторно?";
  }
  if (text.find("этикет") != std::string::npos) {
    return "Готов к печати один короб: 046070122. Этикетка уйдёт на принтер рабочего места.";
  }
  // Any message that matches no keyword gets this request for details.
  return "Принято. Уточните, пожалуйста, по какому заказу, документу или коробу нужна помощь.";
}

}  // namespace orvik::standin
