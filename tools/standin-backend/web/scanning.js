// Scanning on the workstation: the page starts a scanning session of the backend for a cabinet and
// has the workstation program take it up; a barcode scanner that types like a keyboard then reads
// into the capture field, each scan ending with Enter. Scans go to the program's "/local/scanner/"
// routes one at a time, in the order read; a scan whose answer is lost, or that the program could
// not take just now (429, 503), is sent again with the same reading id, so the program takes it
// once. The page keeps a scanned code in memory only until the
// program has answered it, shows none, and stores nothing. The status, the devices and the
// settings come from the program; the codes counted on the server from the backend's demo route.
// Opened in an ordinary browser (no workstation program) the panel stays hidden; in the program's
// window it shows closed, and the program's scanner is not asked anything (which would set it up)
// until the operator opens it. Labels: the page lists the session's boxes (from the backend),
// closes a box through the demo route so that the program prints its label, asks the program to
// print a done box's label again (each request under a fresh id), lists the program's print jobs
// whose outcome is unknown so that the operator checks the printer before asking again, and shows
// the labels the demo's printer received. byId, element, getJson and postJson come from app.js,
// which index.html loads first.
"use strict";

(() => {
  const STATE_POLL_MS = 1000;
  const READ_TIMEOUT_MS = 10000;
  const READ_TRIES = 6;
  const RETRY_FIRST_MS = 300;
  const STALLED_RETRY_MS = 5000;
  const STATE_NAMES = { pending: "ждёт ответа сервера", accepted: "принят", rejected: "отклонён", error: "ошибка" };
  const SOURCE_NAMES = { keyboard: "клавиатура", serial: "последовательный порт" };
  const PRINT_JOB_NAMES = { printing: "печать прервана", uncertain: "исход печати неизвестен" };
  const BOX_NAMES = { done: "готов", awaiting_label: "ждёт этикетку", open: "собирается" };
  const REPRINT_KEY = "reprint:";
  const PRINTED_SHOWN = 5;    // the demo printer's newest labels on show

  const panel = byId("scanning-panel");
  const opened = byId("scan-open");
  const input = byId("scan-input");

  // Scans not yet answered by the program, oldest first: {code, readingId}.
  const outbox = [];
  let draining = null;        // the promise of the running drain, if any
  let stalledSince = 0;       // when the program last left a scan unanswered after every try
  let waitShown = false;      // the error line tells why a scan waits
  let active = false;         // the program's last word: a session is active
  let started = null;         // {sessionId, cabinetId} of the session this page started
  let inView = false;
  let refreshing = false;
  let settingsShown = null;   // the settings the form was last filled from
  let lastEvent = "";         // what happened last, for the feedback line
  let shownSession = null;    // {sessionId, cabinetId} whose boxes are listed
  let boxesShown = "";        // the session and boxes last listed, as JSON, to redraw on a change only
  let lastBoxes = [];         // the boxes of shownSession, as the backend last told them
  const boxNotes = new Map(); // box id as text -> {text, problem}: the last reprint's outcome
  const reprinting = new Set(); // box ids as text whose reprint awaits the program's answer
  const printed = [];         // the demo printer's newest jobs, oldest first
  let printerAvailable = true;

  const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const shortId = (id) => String(id).slice(0, 8);

  // A "/local/" call with the page's own credentials (the gate's cookie, same origin). Refusals
  // throw an Error with the program's text and the status.
  async function localJson(path, body) {
    const response = await fetch(path, {
      method: body === undefined ? "GET" : "POST",
      cache: "no-store",
      credentials: "same-origin",
      headers: { Accept: "application/json", ...(body === undefined ? {} : { "Content-Type": "application/json" }) },
      ...(body === undefined ? {} : { body: JSON.stringify(body) }),
    });
    const answer = await response.json().catch(() => ({}));
    if (!response.ok) {
      const error = new Error(answer.error || `Ошибка ${response.status}`);
      error.status = response.status;
      throw error;
    }
    return answer;
  }

  function showText(id, text) {
    const box = byId(id);
    box.textContent = text || "";
    box.hidden = !text;
  }

  const showError = (text) => showText("scan-error", text);

  // The feedback line: scans still to be handed over, then `event` (kept for later calls), or a
  // reminder to put the cursor into the capture field.
  function showFeedback(event) {
    if (typeof event === "string") lastEvent = event;
    const parts = [];
    if (outbox.length) parts.push(`Сканов ждут передачи в программу: ${outbox.length}`);
    if (stalledSince) parts.push("программа не отвечает, повторю");
    if (active && document.activeElement !== input) {
      parts.push("Щёлкните по полю сканирования, чтобы сканы попадали в сеанс.");
    } else if (lastEvent) {
      parts.push(lastEvent);
    }
    byId("scan-feedback").textContent = parts.join(" · ");
  }

  // --- Sending scans -------------------------------------------------------------------------

  // An answer that leaves the scan with the page, to be sent again under its reading id: none at
  // all, a failure of the program, or its "not now" (429: its outbox is full; 503: its store is
  // not available). Only a refusal of the scan itself (400) lets it go untaken.
  const isRetried = (status) => status === 0 || status >= 500 || status === 429;

  // One scan to the program, repeated with the same reading id while it is not taken.
  // {taken: true, answer}, {taken: false, message} for a refusal, or {lost: true, message} after
  // every try (the program's last word, if it said one).
  async function deliver(scan) {
    let said = "";
    for (let attempt = 1; ; attempt++) {
      const abort = new AbortController();
      const timer = setTimeout(() => abort.abort(), READ_TIMEOUT_MS);
      let result = null;  // stays null for no answer: refused connection, reset, or the time limit
      try {
        const response = await fetch("/local/scanner/read", {
          method: "POST",
          cache: "no-store",
          credentials: "same-origin",
          headers: { Accept: "application/json", "Content-Type": "application/json" },
          body: JSON.stringify({ code: scan.code, reading_id: scan.readingId }),
          signal: abort.signal,
        });
        const answer = await response.json().catch(() => ({}));
        if (isRetried(response.status)) {
          if (answer.error) said = answer.error;
        } else {
          result = response.ok
            ? { taken: true, answer }
            : { taken: false, message: answer.error || `Ошибка ${response.status}` };
        }
      } catch {
        result = null;
      } finally {
        clearTimeout(timer);
      }
      if (result) return result;
      if (attempt >= READ_TRIES) return { lost: true, message: said };
      await delay(RETRY_FIRST_MS * 2 ** (attempt - 1));
    }
  }

  // Sends the outbox in order. A scan whose answer stays lost stays first in the outbox; the
  // next refresh that reaches the program, or a later scan, sends it again.
  function drain() {
    if (!draining) {
      draining = (async () => {
        try {
          while (outbox.length) {
            const scan = outbox[0];
            const result = await deliver(scan);
            if (result.lost) {
              stalledSince = Date.now();
              if (result.message) {
                showError(`Скан ждёт, страница повторит: ${result.message}`);
                waitShown = true;
              }
              return;
            }
            stalledSince = 0;
            if (waitShown) showError("");
            waitShown = false;
            outbox.shift();
            scan.code = "";
            if (result.taken) {
              showFeedback(`Скан передан программе · чтение ${shortId(scan.readingId)}`);
            } else {
              showFeedback(`Скан не принят · чтение ${shortId(scan.readingId)}`);
              showError(`Скан не принят: ${result.message}`);
            }
          }
        } finally {
          draining = null;
          showFeedback();
        }
      })();
    }
    return draining;
  }

  function capture(event) {
    if (event.key !== "Enter") return;
    event.preventDefault();
    const code = input.value;
    input.value = "";
    if (!code) return;
    showError("");
    outbox.push({ code, readingId: crypto.randomUUID() });
    showFeedback();
    drain();
  }

  // --- The program's status ------------------------------------------------------------------

  function fillList(id, items, render) {
    const list = byId(id);
    list.replaceChildren();
    if (!items.length) {
      list.append(element("li", "empty", "Пока пусто"));
      return;
    }
    for (const item of items) list.append(render(item));
  }

  function reading(entry) {
    const li = element("li", `reading reading-${entry.state}`);
    const title = element("span", "title", `Чтение ${shortId(entry.id)} · ${STATE_NAMES[entry.state] || entry.state}`);
    title.title = String(entry.id);
    li.append(title);
    if (entry.message) li.append(element("span", "meta", entry.message));
    return li;
  }

  function renderState(state) {
    active = Boolean(state.active);
    const session = byId("scan-session");
    session.textContent = state.session
      ? `${shortId(state.session)} · ${active ? "идёт" : "остановлен"}`
      : "нет";
    session.title = state.session || "";
    byId("scan-pending").textContent = String(state.pending ?? 0);
    const lastError = byId("scan-last-error");
    lastError.textContent = state.last_error || "—";
    lastError.className = state.last_error ? "problem" : "";
    fillList("scan-readings", state.readings || [], reading);
    renderUncertain(state.print_uncertain || []);

    const wasEnabled = !input.disabled;
    input.disabled = !active;
    input.placeholder = active ? "Наведите сканер и сканируйте" : "Сеанс не начат";
    byId("scan-start").disabled = active;
    byId("scan-stop").disabled = !active;
    if (active && !wasEnabled) input.focus();
    showFeedback();
  }

  // What the backend counted in the session, through the demo route; "—" when it cannot tell.
  async function refreshServerCount(sessionId) {
    const shown = byId("scan-server");
    if (!sessionId) {
      shown.textContent = "—";
      return;
    }
    const cabinetId = started && started.sessionId === sessionId ? started.cabinetId : byId("scan-cabinet").value;
    if (!cabinetId) {
      shown.textContent = "—";
      return;
    }
    try {
      const tally = await getJson(
        `/api/demo/scanning/sessions/${encodeURIComponent(sessionId)}/scans?cabinet_id=${encodeURIComponent(cabinetId)}`);
      shown.textContent = `кодов ${tally.counted} · чтений ${tally.readings}`;
    } catch {
      shown.textContent = "—";
    }
  }

  // The program's scanner status.
  async function refresh() {
    if (refreshing) return;
    refreshing = true;
    try {
      const state = await localJson("/local/scanner/state");
      renderState(state);
      if (stalledSince && !draining && Date.now() - stalledSince >= STALLED_RETRY_MS) drain();
      await refreshServerCount(state.session);
      await refreshBoxes(state);
      await refreshPrinted();
    } catch (error) {
      const lastError = byId("scan-last-error");
      lastError.textContent = error.status ? `Сканер недоступен: ${error.message}` : `Нет ответа программы: ${error.message}`;
      lastError.className = "problem";
    } finally {
      refreshing = false;
    }
  }

  // --- Labels ---------------------------------------------------------------------------------

  // The views this part adds to the panel, below the list of uncertain print jobs.
  const uncertainNote = element("p", "scan-note",
    "Эти этикетки могли напечататься — проверьте принтер. Если этикетки нет, нажмите «Печатать заново» у короба; " +
    "программа сама их больше не печатает.");
  uncertainNote.hidden = true;
  byId("scan-uncertain").before(uncertainNote);

  const boxesHeading = element("h3", "scan-heading", "Короба сеанса");
  const boxesList = element("ul", "list scan-list");
  boxesList.id = "scan-boxes";
  boxesList.append(element("li", "empty", "Сеанс не начат"));
  const closeBox = element("button", "secondary", "Закрыть короб (демо)");
  closeBox.type = "button";
  closeBox.id = "scan-close-box";
  closeBox.disabled = true;
  const closeButtons = element("div", "buttons");
  closeButtons.append(closeBox);
  const boxResult = element("div", "hint");
  boxResult.setAttribute("role", "status");

  const printerHeading = element("h3", "scan-heading", "Демо-принтер получил");
  const printerList = element("ul", "list scan-list scan-printed");
  printerList.id = "scan-printed";
  printerList.append(element("li", "empty", "Пока пусто"));
  byId("scan-uncertain").after(boxesHeading, boxesList, closeButtons, boxResult, printerHeading, printerList);

  // A print job of the program: the box of an ordinary print, or a reprint under its request id.
  function jobTitle(key) {
    const text = String(key);
    return text.startsWith(REPRINT_KEY)
      ? `Перепечатка ${shortId(text.slice(REPRINT_KEY.length))}`
      : `Короб ${text}`;
  }

  function renderUncertain(jobs) {
    uncertainNote.hidden = !jobs.length;
    fillList("scan-uncertain", jobs, (job) => {
      const li = element("li", "print-uncertain");
      li.append(element("span", "title", `${jobTitle(job.box)} · ${PRINT_JOB_NAMES[job.state] || job.state}`));
      li.append(element("span", "meta", "Может быть напечатана — проверьте принтер."));
      return li;
    });
  }

  // The session whose boxes are listed: the program's active one, else the one this page started.
  function boxSession(state) {
    if (state.session) {
      const cabinetId = started && started.sessionId === state.session ? started.cabinetId : Number(byId("scan-cabinet").value);
      return Number.isSafeInteger(cabinetId) && cabinetId ? { sessionId: state.session, cabinetId } : null;
    }
    return started;
  }

  async function reprint(box) {
    const key = String(box.id);
    if (reprinting.has(key) || !shownSession) return;
    reprinting.add(key);
    boxNotes.set(key, { text: "Отправляю на печать…", problem: false });
    renderBoxes(true);
    try {
      const answer = await localJson("/local/scanner/reprint", {
        request_id: crypto.randomUUID(),
        cabinet_id: shownSession.cabinetId,
        session_id: shownSession.sessionId,
        box_id: box.id,
      });
      boxNotes.set(key, { text: answer.message || "Этикетка передана в очередь принтера.", problem: false });
    } catch (error) {
      boxNotes.set(key, { text: error.message, problem: true });
    } finally {
      reprinting.delete(key);
    }
    renderBoxes(true);
    refresh();
  }

  function boxItem(box) {
    const li = element("li", `scan-box box-${box.state}`);
    const printedText = box.print_state === "spooled" ? "этикетка в очереди принтера" : "этикетка не напечатана";
    li.append(element("span", "title", `Короб ${box.id} · ${BOX_NAMES[box.state] || box.state} · ${printedText}`));
    const note = boxNotes.get(String(box.id));
    if (note) li.append(element("span", note.problem ? "meta problem" : "meta", note.text));
    if (box.state === "done") {
      const button = element("button", "secondary small", "Печатать заново");
      button.type = "button";
      button.disabled = reprinting.has(String(box.id));
      button.addEventListener("click", () => reprint(box));
      li.append(button);
    }
    return li;
  }

  function renderBoxes(force) {
    const text = JSON.stringify([shownSession, lastBoxes]);
    if (!force && text === boxesShown) return;
    boxesShown = text;
    if (!shownSession) {
      boxesList.replaceChildren(element("li", "empty", "Сеанс не начат"));
      return;
    }
    fillList("scan-boxes", lastBoxes, boxItem);
  }

  // The boxes of the session, as the backend tells them.
  async function refreshBoxes(state) {
    const session = boxSession(state);
    if (!session || !shownSession || session.sessionId !== shownSession.sessionId) boxNotes.clear();
    shownSession = session;
    closeBox.disabled = !session;
    if (!session) {
      lastBoxes = [];
      renderBoxes(false);
      return;
    }
    try {
      const status = await getJson(
        `/api/scanning/sessions/${encodeURIComponent(session.sessionId)}?cabinet_id=${encodeURIComponent(session.cabinetId)}`);
      lastBoxes = Array.isArray(status.boxes) ? status.boxes : [];
      renderBoxes(false);
    } catch {
      // The list stays as it was; the next refresh asks again.
    }
  }

  async function closeOneBox() {
    if (!shownSession) return;
    closeBox.disabled = true;
    try {
      const answer = await postJson(
        `/api/demo/scanning/sessions/${encodeURIComponent(shownSession.sessionId)}/boxes`,
        { cabinet_id: shownSession.cabinetId });
      boxResult.textContent = `Короб ${answer.box.id} закрыт: программа напечатает его этикетку.`;
    } catch (error) {
      boxResult.textContent = `Короб не закрыт: ${error.message}`;
    } finally {
      closeBox.disabled = !shownSession;
    }
    refresh();
  }

  function printedItem(job) {
    const li = element("li", "printed-label");
    const size = job.width ? `${job.width} × ${job.height} точек` : "не разобрано";
    li.append(element("span", "title", `Задание ${job.index} · ${size} · ${job.bytes} байт`));
    if (job.png_base64) {
      const image = element("img");
      image.src = `data:image/png;base64,${job.png_base64}`;
      image.alt = `Этикетка задания ${job.index}`;
      li.append(image);
    }
    if (job.problem) li.append(element("span", "meta problem", job.problem));
    return li;
  }

  // What the demo's printer received since the last look; the section goes when there is no
  // demo printer.
  async function refreshPrinted() {
    if (!printerAvailable) return;
    const after = printed.length ? printed[printed.length - 1].index : 0;
    let jobs;
    try {
      jobs = await getJson(`/api/demo/printer/jobs?after=${after}`);
    } catch (error) {
      if (error.status === 404) {
        printerAvailable = false;
        printerHeading.hidden = true;
        printerList.hidden = true;
      }
      return;
    }
    if (!jobs.length && printerList.childElementCount) return;
    printed.push(...jobs);
    printed.splice(0, Math.max(0, printed.length - PRINTED_SHOWN));
    const newest = printed.slice().reverse();
    fillList("scan-printed", newest, printedItem);
  }

  // --- Starting and stopping ------------------------------------------------------------------

  async function loadCabinets() {
    const select = byId("scan-cabinet");
    let cabinets;
    try {
      cabinets = await getJson("/api/cabinets");
    } catch (error) {
      if (select.options.length) return;
      const option = element("option", "", error.status === 401 ? "Войдите, чтобы выбрать кабинет" : "Кабинеты недоступны");
      option.value = "";
      option.disabled = true;
      option.selected = true;
      select.replaceChildren(option);
      return;
    }
    const chosen = select.value;
    select.replaceChildren(
      ...cabinets.map((cabinet) => {
        const option = element("option", "", `${cabinet.name} · ИНН ${cabinet.inn}`);
        option.value = String(cabinet.id);
        option.selected = Boolean(cabinet.selected);
        return option;
      }));
    if (chosen && cabinets.some((cabinet) => String(cabinet.id) === chosen)) select.value = chosen;
  }

  async function start(event) {
    event.preventDefault();
    const cabinetId = Number(byId("scan-cabinet").value);
    if (!byId("scan-cabinet").value || !Number.isSafeInteger(cabinetId)) {
      showError("Выберите кабинет.");
      return;
    }
    const button = byId("scan-start");
    button.disabled = true;
    showError("");
    try {
      const created = await postJson("/api/demo/scanning/session", { cabinet_id: cabinetId });
      started = { sessionId: created.session_id, cabinetId: created.cabinet_id };
      renderState(await localJson("/local/scanner/start",
        { cabinet_id: created.cabinet_id, session_id: created.session_id }));
      input.focus();
      showFeedback("Сеанс начат: сканируйте коды.");
      await refreshServerCount(created.session_id);
    } catch (error) {
      showError(`Сеанс не начат: ${error.message}`);
      button.disabled = active;
    }
  }

  async function stop() {
    const button = byId("scan-stop");
    button.disabled = true;
    showError("");
    try {
      // Scans read before the stop go first, in their order.
      if (outbox.length) await drain();
      if (outbox.length) throw new Error("программа не приняла отсканированные коды, повторите позже");
      await localJson("/local/scanner/stop", {});
      showFeedback("Сеанс остановлен.");
    } catch (error) {
      showError(`Сеанс не остановлен: ${error.message}`);
    }
    await refresh();
  }

  // --- Devices and settings -------------------------------------------------------------------

  // Fills `select` with "" (`noneText`) and `entries` ([value, text]); a chosen value the program
  // no longer finds stays, marked as such.
  function fillOptions(select, entries, chosen, noneText) {
    const list = [["", noneText], ...entries];
    if (chosen && !entries.some(([value]) => value === chosen)) list.push([chosen, `${chosen} (не найден)`]);
    select.replaceChildren(
      ...list.map(([value, text]) => {
        const option = element("option", "", text);
        option.value = value;
        return option;
      }));
    select.value = chosen || "";
  }

  function renderDevices(devices) {
    const ports = devices.ports || [];
    const printers = devices.printers || [];
    const settings = devices.settings || {};
    fillList("scan-ports", ports, (port) =>
      element("li", "", port.name ? `${port.port} · ${port.name}` : port.port));
    fillList("scan-printers", printers, (printer) =>
      element("li", "", [printer.name, printer.port, printer.virtual ? "виртуальный" : ""].filter(Boolean).join(" · ")));
    if (devices.serial_available === false) {
      byId("scan-ports").prepend(element("li", "empty", "Последовательные порты недоступны на этом рабочем месте."));
    }

    settingsShown = settings;
    const source = byId("scan-source");
    source.value = settings.source || "keyboard";
    source.querySelector("option[value=serial]").disabled = devices.serial_available === false && settings.source !== "serial";
    fillOptions(byId("scan-port"), ports.map((port) => [port.port, port.name ? `${port.port} · ${port.name}` : port.port]),
      settings.port, "не выбран");
    fillOptions(byId("scan-printer"), printers.map((printer) => [printer.name, printer.name]), settings.printer, "не выбран");
    if (settings.baudrate) byId("scan-baudrate").value = String(settings.baudrate);
    if (settings.label_size) byId("scan-label-size").value = settings.label_size;
    byId("scan-print-required").checked = settings.print_required !== false;
    showPortFields();
  }

  function showPortFields() {
    const serial = byId("scan-source").value === "serial";
    byId("scan-port").disabled = !serial;
    byId("scan-baudrate").disabled = !serial;
  }

  async function loadDevices() {
    const button = byId("scan-devices-refresh");
    button.disabled = true;
    showText("scan-settings-error", "");
    try {
      renderDevices(await localJson("/local/scanner/devices"));
    } catch (error) {
      showText("scan-settings-error", `Устройства недоступны: ${error.message}`);
    } finally {
      button.disabled = false;
    }
  }

  // The members of the form that differ from the settings it was filled from. The program names
  // no port and no printer by "", and asks for a label unless print_required is false.
  function changedSettings() {
    const shown = { ...(settingsShown || {}) };
    shown.print_required = shown.print_required !== false;
    const form = {
      source: byId("scan-source").value,
      port: byId("scan-port").value,
      baudrate: Number(byId("scan-baudrate").value),
      printer: byId("scan-printer").value,
      label_size: byId("scan-label-size").value,
      print_required: byId("scan-print-required").checked,
    };
    const change = {};
    for (const [name, value] of Object.entries(form)) {
      if (value !== (shown[name] ?? "")) change[name] = value;
    }
    // The port's members matter to a serial source only.
    if (form.source !== "serial") {
      delete change.port;
      delete change.baudrate;
    }
    return change;
  }

  async function saveSettings(event) {
    event.preventDefault();
    const change = changedSettings();
    showText("scan-settings-error", "");
    const result = byId("scan-settings-result");
    if (!Object.keys(change).length) {
      result.textContent = "Изменений нет.";
      return;
    }
    const button = byId("scan-settings-submit");
    button.disabled = true;
    try {
      renderDevices(await localJson("/local/scanner/settings", change));
      const source = change.source ? ` · источник: ${SOURCE_NAMES[change.source] || change.source}` : "";
      result.textContent = `Настройки сохранены${source}.`;
    } catch (error) {
      result.textContent = "";
      showText("scan-settings-error", `Настройки не сохранены: ${error.message}`);
    } finally {
      button.disabled = false;
    }
  }

  // --- Wiring ---------------------------------------------------------------------------------

  input.addEventListener("keydown", capture);
  input.addEventListener("focus", showFeedback);
  input.addEventListener("blur", showFeedback);
  byId("scan-session-form").addEventListener("submit", start);
  byId("scan-stop").addEventListener("click", stop);
  byId("scan-cabinet").addEventListener("focus", loadCabinets);
  opened.addEventListener("toggle", () => {
    if (!opened.open) return;
    loadCabinets();
    refresh();
  });
  byId("scan-devices").addEventListener("toggle", () => {
    if (byId("scan-devices").open) loadDevices();
  });
  byId("scan-devices-refresh").addEventListener("click", loadDevices);
  byId("scan-source").addEventListener("change", showPortFields);
  byId("scan-settings-form").addEventListener("submit", saveSettings);
  closeBox.addEventListener("click", closeOneBox);

  // The status is refreshed every second while the panel is open, on screen and the window shown.
  new IntersectionObserver((entries) => {
    inView = entries.some((entry) => entry.isIntersecting);
    if (inView && opened.open) refresh();
  }).observe(panel);
  // Scans left unanswered are retried from here even when the panel is out of sight.
  setInterval(() => {
    const watched = opened.open && inView && document.visibilityState === "visible";
    if (!panel.hidden && (watched || stalledSince)) refresh();
  }, STATE_POLL_MS);

  // The panel is offered in the workstation program's window only.
  localJson("/local/state").then(() => { panel.hidden = false; }, () => {});
})();
