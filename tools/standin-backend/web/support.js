// The support screen: what the backend received from the workstation program, its last heartbeat
// and the results of the diagnostics that support staff asked for, with the window's screenshot of
// the browser suite. It reads the backend's demo route "/api/demo/support" while the screen is
// open, and shows "no data yet" whenever that route is absent, refused or empty. byId, element and
// getJson come from app.js, which index.html loads first.
"use strict";

(() => {
  const POLL_MS = 5000;
  const NO_DATA = "Данных пока нет.";
  const CHECK_NAMES = {
    app_loaded: "Приложение загружено",
    composer: "Поле сообщения на месте",
    horizontal_overflow: "Без горизонтальной прокрутки",
    native_signer_connected: "Подпись рабочего места подключена",
    certificate_bound_cabinets: "Кабинеты сертификата доступны",
    api_watch: "Сервер: наблюдение",
    api_notifications: "Сервер: уведомления",
    api_artifacts: "Сервер: документы",
    api_operations: "Сервер: операции",
    api_preferences: "Сервер: настройки",
    chat_suggestions: "Подсказки нового чата",
    no_plain_private_key: "Закрытый ключ не виден на странице",
    browser_suite: "Проверка в окне выполнена",
    e2e_opt_in: "Проверка окна разрешена",
    backend_health: "Связь с сервером",
    allowed_certificates: "Разрешённые сертификаты",
    piot_inventory: "ПО ККТ и ЕСМ",
    "own-app-e2e-v1": "Проверка окна программы",
    certificates: "Сертификаты",
    "kkt-piot-v1": "ПО ККТ и ЕСМ",
  };
  const STATUS_NAMES = { passed: "пройдена", failed: "не пройдена", blocked: "заблокирована" };
  const KIND_BY_CHECK = {
    backend_health: "Связь с сервером",
    allowed_certificates: "Сертификаты",
    certificates: "Сертификаты",
    piot_inventory: "ПО ККТ и ЕСМ",
    "kkt-piot-v1": "ПО ККТ и ЕСМ",
    e2e_opt_in: "Окно программы",
    app_loaded: "Окно программы",
    browser_suite: "Окно программы",
    "own-app-e2e-v1": "Окно программы",
  };
  const BASE64 = /^[A-Za-z0-9+/]+={0,2}$/;

  const screen = byId("support-screen");
  let timer = null;
  let shown = "";  // the last answer rendered, as text

  const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
  // A record as the backend keeps it: the posted body itself, or an envelope with it in "body".
  const bodyOf = (record) => (isObject(record) && isObject(record.body) ? record.body : record);
  const timeOf = (record) =>
    isObject(record) ? record.received_at || record.time || record.at || "" : "";

  function fact(list, name, value) {
    list.append(element("dt", "", name), element("dd", "", value));
  }

  function renderHeartbeat(record) {
    const box = byId("support-heartbeat");
    const beat = bodyOf(record);
    if (!isObject(beat)) {
      box.replaceChildren(element("p", "empty", NO_DATA));
      return;
    }
    const list = element("dl", "support-facts");
    const received = timeOf(record);
    if (received) fact(list, "Получен", timeText(received) || String(received));
    fact(list, "Версия программы", String(beat.version ?? "—"));
    fact(list, "Окно готово к проверке", beat.browser_ready === true ? "да" : "нет");
    fact(list, "Режим проверки окна", beat.e2e_enabled === true ? "включён" : "выключен");
    const certificates = Array.isArray(beat.certificates) ? beat.certificates : [];
    fact(list, "Сертификаты", certificates.length
      ? certificates.map((c) => [c.organization, c.inn && `ИНН ${c.inn}`, c.valid_to && `до ${c.valid_to}`]
        .filter(Boolean).join(" · ")).join("; ")
      : "нет");
    const kinds = Array.isArray(beat.diagnostic_kinds) ? beat.diagnostic_kinds : [];
    fact(list, "Доступная диагностика", kinds.length ? kinds.join(", ") : "—");
    box.replaceChildren(list);
  }

  function resultTitle(record, result, checks) {
    const kind = (isObject(record) && record.kind) || result.kind;
    if (typeof kind === "string") return CHECK_NAMES[kind] || kind;
    for (const check of checks) {
      if (KIND_BY_CHECK[check.name]) return KIND_BY_CHECK[check.name];
    }
    return "Диагностика";
  }

  function renderCheck(check) {
    const status = typeof check.status === "string" ? check.status : "";
    const li = element("li", `support-check check-${status}`);
    const name = typeof check.name === "string" ? check.name : "";
    li.append(element("span", "check-status", STATUS_NAMES[status] || status || "—"),
              element("span", "check-name", CHECK_NAMES[name] || name));
    if (typeof check.detail === "string" && check.detail) {
      li.append(element("span", "check-detail", check.detail));
    }
    return li;
  }

  function renderScreenshot(screenshot) {
    const text = isObject(screenshot) ? screenshot.png_base64 : null;
    if (typeof text !== "string" || !BASE64.test(text)) return null;
    const figure = element("figure", "support-shot");
    const image = element("img");
    image.alt = "Снимок окна программы";
    image.src = `data:image/png;base64,${text}`;
    image.title = "Нажмите, чтобы увеличить или уменьшить";
    image.addEventListener("click", () => figure.classList.toggle("zoomed"));
    const caption = element("figcaption", "hint", String(screenshot.name || "снимок окна"));
    image.addEventListener("load", () => {
      caption.textContent += ` · ${image.naturalWidth} × ${image.naturalHeight}`;
    }, { once: true });
    figure.append(image, caption);
    return figure;
  }

  function renderResult(record) {
    const result = bodyOf(record);
    const li = element("li", "support-result");
    if (!isObject(result)) return li;
    const checks = Array.isArray(result.checks) ? result.checks.filter(isObject) : [];
    const failed = checks.filter((c) => c.status !== "passed").length;
    const head = element("div", "support-result-head");
    head.append(element("span", "title", resultTitle(record, result, checks)),
                element("span", failed ? "verdict verdict-bad" : "verdict verdict-good",
                        failed ? `не пройдено: ${failed} из ${checks.length}` : `всё пройдено (${checks.length})`));
    const meta = [];
    if (typeof result.id === "string") meta.push(`задание ${result.id.slice(0, 8)}`);
    if (result.version) meta.push(`версия ${result.version}`);
    const received = timeOf(record);
    if (received) meta.push(timeText(received) || String(received));
    li.append(head, element("div", "hint", meta.join(" · ")));
    const list = element("ul", "support-checks");
    for (const check of checks) list.append(renderCheck(check));
    li.append(list);
    for (const screenshot of Array.isArray(result.screenshots) ? result.screenshots : []) {
      const figure = renderScreenshot(screenshot);
      if (figure) li.append(figure);
    }
    return li;
  }

  function renderResults(results, count) {
    const list = byId("support-results");
    byId("support-result-count").textContent = count > results.length
      ? `(последние ${results.length} из ${count})` : "";
    if (!results.length) {
      list.replaceChildren(element("li", "empty", NO_DATA));
      return;
    }
    list.replaceChildren(...results.map(renderResult));
  }

  function showProblem(text) {
    const box = byId("support-error");
    box.textContent = text || "";
    box.hidden = !text;
  }

  async function refresh() {
    let data = null;
    try {
      data = await getJson("/api/demo/support");
      showProblem("");
    } catch (error) {
      showProblem(error.status === 401
        ? "Войдите на рабочем месте, чтобы сервер показал данные поддержки."
        : error.status === 404 ? "" : `Сервер не ответил: ${error.message}`);
    }
    const text = JSON.stringify(data);
    if (text === shown) return;
    shown = text;
    const support = isObject(data) ? data : {};
    renderHeartbeat(support.heartbeat ?? null);
    const results = Array.isArray(support.results) ? support.results : [];
    renderResults(results, Number.isInteger(support.result_count) ? support.result_count : results.length);
  }

  function stop() {
    clearInterval(timer);
    timer = null;
  }

  byId("support-open").addEventListener("click", () => {
    if (!screen.open) screen.showModal();
    refresh();
    stop();
    timer = setInterval(refresh, POLL_MS);
  });
  byId("support-close").addEventListener("click", () => screen.close());
  screen.addEventListener("close", stop);
})();
