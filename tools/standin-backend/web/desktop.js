// The desktop side of the workstation: certificate login, session state, sign-out, the personal
// account of an external provider. These calls go to the workstation program's own "/local/" routes;
// opened in an ordinary browser (no workstation program) the panel stays hidden. byId comes from
// app.js, which index.html loads first.
"use strict";

(() => {
  const STATE_POLL_MS = 4000;
  const PROVIDER_NAMES = { google: "Google", yandex: "Яндекс ID" };
  const CONTOUR_NAMES = { prod: "промышленный контур", sandbox: "песочница" };

  let certificates = [];
  let lastState = null;
  let busy = false;
  let waitingForAccount = false;  // a sign-in was started in the system browser

  async function localJson(path, options = {}) {
    const response = await fetch(path, {
      cache: "no-store",
      headers: { Accept: "application/json", ...(options.body ? { "Content-Type": "application/json" } : {}) },
      ...options,
    });
    const answer = await response.json().catch(() => ({}));
    if (!response.ok) {
      const error = new Error(answer.error || `Ошибка ${response.status}`);
      error.status = response.status;
      error.code = answer.code || "";
      throw error;
    }
    return answer;
  }

  function showError(text) {
    const box = byId("login-error");
    box.textContent = text || "";
    box.hidden = !text;
  }

  function describeSession(state) {
    if (state.mode === "token") {
      return state.connected ? "Рабочее место подключено к серверу." : "Рабочее место не подключено.";
    }
    if (!state.signature) return "Вход по сертификату не выполнен.";
    const parts = [`Вход выполнен · ИНН ${state.inn}`];
    if (state.contour) parts.push(CONTOUR_NAMES[state.contour] || state.contour);
    if (state.certificate_inn && state.certificate_inn !== state.inn) {
      parts.push(`по доверенности, ИНН владельца сертификата ${state.certificate_inn}`);
    }
    return parts.join(" · ");
  }

  function renderKeyStatus(state) {
    const box = byId("key-status");
    if (!state || state.mode !== "certificate") return;
    if (state.key_available === null) {
      box.className = "key-status";
      box.textContent = state.key_message || "Проверяю электронную подпись…";
    } else if (state.key_available) {
      box.className = "key-status ready";
      box.textContent = "Ключ электронной подписи доступен.";
    } else {
      box.className = "key-status problem";
      box.textContent = state.key_message;
    }
  }

  function renderAccount(state) {
    const block = byId("account-block");
    block.hidden = state.mode !== "certificate";
    if (block.hidden) return;
    const account = state.account;
    if (account) waitingForAccount = false;
    byId("account-status").textContent = account
      ? `Выполнен вход: ${account.name || account.email || account.login || "учётная запись"}` +
        (account.provider ? ` (${PROVIDER_NAMES[account.provider] || account.provider})` : "")
      : waitingForAccount
        ? "Продолжите вход в открывшемся браузере, затем вернитесь в это окно."
        : "Войдите в личную учётную запись, чтобы работать в своём кабинете.";
    byId("oauth-logout").hidden = !account;
    const buttons = byId("oauth-buttons");
    buttons.replaceChildren();
    if (account) return;
    for (const provider of state.oauth_providers || []) {
      if (buttons.querySelector(`[data-provider="${provider}"]`)) continue;
      const button = document.createElement("button");
      button.type = "button";
      button.className = "secondary";
      button.dataset.provider = provider;
      button.textContent = `Войти через ${PROVIDER_NAMES[provider] || provider}`;
      button.addEventListener("click", () => startExternalSignIn(provider));
      buttons.append(button);
    }
  }

  function renderState(state) {
    lastState = state;
    byId("desktop-panel").hidden = false;
    const status = byId("session-status");
    status.textContent = describeSession(state);
    status.className = state.connected ? "session-status signed-in" : "session-status";
    byId("token-mode").hidden = state.mode !== "token";
    byId("login-form").hidden = state.mode !== "certificate" || state.signature;
    byId("logout").hidden = state.mode !== "certificate" || !state.signature;
    if (state.mode === "certificate" && !busy) {
      if (state.error) showError(state.error);
      const contour = byId("contour-select");
      if (state.remembered_contour && document.activeElement !== contour) {
        contour.value = state.remembered_contour;
      }
    }
    renderKeyStatus(state);
    renderAccount(state);
  }

  function renderCertificates(list) {
    certificates = list.items || [];
    const select = byId("certificate-select");
    select.replaceChildren();
    if (!certificates.length) {
      const option = document.createElement("option");
      option.textContent = list.error ? "Сертификаты недоступны" : "Нет сертификатов для входа";
      option.disabled = true;
      option.selected = true;
      select.append(option);
    }
    const remembered = lastState && lastState.remembered;
    for (const certificate of certificates) {
      const option = document.createElement("option");
      option.value = certificate.thumbprint;
      const holder = [certificate.organization, certificate.person].filter(Boolean).join(" · ");
      option.textContent = holder
        ? `${holder} · до ${certificate.valid_to} · ${certificate.thumbprint.slice(-8)}`
        : certificate.label;
      option.title = certificate.label;
      option.selected = certificate.thumbprint === remembered;
      select.append(option);
    }
    showCertificateDetails();
    if (list.error) showError(list.error);
    const box = byId("key-status");
    if (!list.error && list.code) {
      box.className = list.code === "ready" ? "key-status ready" : "key-status problem";
      box.textContent = list.code === "ready" ? "Ключ электронной подписи доступен." : list.message;
    }
  }

  function showCertificateDetails() {
    const chosen = certificates.find((c) => c.thumbprint === byId("certificate-select").value);
    byId("certificate-details").textContent = chosen
      ? [chosen.inn && `ИНН ${chosen.inn}`, `действует до ${chosen.valid_to}`]
          .filter(Boolean).join(" · ")
      : "";
  }

  async function refreshState() {
    try {
      renderState(await localJson("/local/state"));
      return true;
    } catch (error) {
      // No workstation program behind this page: nothing to show.
      if (error.status === 404) byId("desktop-panel").hidden = true;
      return false;
    }
  }

  async function refreshCertificates() {
    const button = byId("refresh-certificates");
    button.disabled = true;
    try {
      renderCertificates(await localJson("/local/certificates"));
    } catch (error) {
      showError(error.message);
    } finally {
      button.disabled = false;
    }
  }

  async function connect(event) {
    event.preventDefault();
    const thumbprint = byId("certificate-select").value;
    if (!thumbprint) {
      showError("Выберите сертификат.");
      return;
    }
    const inn = byId("organization-inn").value.trim();
    const body = { thumbprint, contour: byId("contour-select").value, organization_inn: inn || null };
    busy = true;
    showError("");
    byId("connect").disabled = true;
    byId("connect").textContent = "Подключаю…";
    try {
      renderState(await localJson("/local/login", { method: "POST", body: JSON.stringify(body) }));
      if (typeof poll === "function") poll();
    } catch (error) {
      showError(error.message);
    } finally {
      busy = false;
      byId("connect").disabled = false;
      byId("connect").textContent = "Подключить";
    }
  }

  async function logout() {
    showError("");
    try {
      renderState(await localJson("/local/logout", { method: "POST" }));
      if (typeof poll === "function") poll();
      await refreshCertificates();
    } catch (error) {
      showError(error.message);
    }
  }

  async function startExternalSignIn(provider) {
    showError("");
    try {
      await localJson("/local/oauth/start", { method: "POST", body: JSON.stringify({ provider }) });
      waitingForAccount = true;
      if (lastState) renderAccount(lastState);
    } catch (error) {
      showError(error.message);
    }
  }

  async function logoutAccount() {
    try {
      renderState(await localJson("/local/oauth/logout", { method: "POST" }));
      if (typeof poll === "function") poll();
    } catch (error) {
      showError(error.message);
    }
  }

  byId("login-form").addEventListener("submit", connect);
  byId("refresh-certificates").addEventListener("click", refreshCertificates);
  byId("certificate-select").addEventListener("change", showCertificateDetails);
  byId("logout").addEventListener("click", logout);
  byId("oauth-logout").addEventListener("click", logoutAccount);

  (async () => {
    if (await refreshState()) {
      if (lastState.mode === "certificate") await refreshCertificates();
      setInterval(refreshState, STATE_POLL_MS);
    }
  })();
})();
