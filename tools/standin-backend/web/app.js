// The demo workspace: polls the backend's JSON endpoints and keeps the panels current; the chat
// composer posts messages and shows the assistant's replies.
"use strict";

const POLL_MS = 5000;

const byId = (id) => document.getElementById(id);

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function timeText(iso) {
  const when = new Date(iso);
  if (Number.isNaN(when.getTime())) return "";
  return when.toLocaleString("ru-RU", { day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit" });
}

function sizeText(bytes) {
  return bytes >= 1024 ? `${Math.round(bytes / 1024)} КБ` : `${bytes} Б`;
}

async function getJson(path) {
  const response = await fetch(path, { headers: { Accept: "application/json" }, cache: "no-store" });
  if (!response.ok) {
    const error = new Error(`${path}: HTTP ${response.status}`);
    error.status = response.status;
    throw error;
  }
  return response.json();
}

async function postJson(path, body) {
  const response = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json" },
    body: JSON.stringify(body),
  });
  const answer = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(answer.error || `HTTP ${response.status}`);
  return answer;
}

function fillList(id, items, render) {
  const list = byId(id);
  list.replaceChildren();
  if (!items.length) {
    list.append(element("li", "empty", "Пока пусто"));
    return;
  }
  for (const item of items) list.append(render(item));
}

function item(className, title, meta) {
  const li = element("li", className);
  li.append(element("span", "title", title), element("span", "meta", meta));
  return li;
}

const renderers = {
  "/api/status": (status) => {
    const contour = byId("contour");
    contour.textContent = status.contour_name || status.contour || "Контур не указан";
    contour.title = contour.textContent;
    const signer = byId("signer-status");
    const connected = Boolean(status.signer && status.signer.connected);
    signer.textContent = connected
      ? `Подпись: подключена${status.signer.label ? " · " + status.signer.label : ""}`
      : "Подпись: рабочее место не подключено";
    signer.className = connected ? "chip chip-ok" : "chip chip-warn";
    signer.title = signer.textContent;
    byId("server-time").textContent = status.server_time ? `Время сервера: ${timeText(status.server_time)}` : "";
  },
  "/api/cabinets": (cabinets) => {
    const select = byId("cabinet-select");
    select.replaceChildren();
    for (const cabinet of cabinets) {
      const option = element("option", "", `${cabinet.name} · ИНН ${cabinet.inn}`);
      option.value = String(cabinet.id);
      option.selected = Boolean(cabinet.selected);
      select.append(option);
    }
  },
  "/api/watch": (watch) =>
    fillList("watch", watch.items || [], (entry) =>
      item(`state-${entry.state}`, entry.title, `${entry.state_text} · ${timeText(entry.updated_at)}`)),
  "/api/notifications": (data) => {
    const notifications = data.notifications || [];
    const unread = notifications.filter((n) => !n.read).length;
    const badge = byId("unread");
    badge.hidden = unread === 0;
    badge.textContent = String(unread);
    fillList("notifications", notifications, (n) =>
      item(`level-${n.level}${n.read ? "" : " unread"}`, n.text, timeText(n.time)));
  },
  "/api/artifacts": (data) =>
    fillList("artifacts", data.artifacts || [], (a) =>
      item("", a.title, `${a.kind.toUpperCase()} · ${sizeText(a.size)} · ${timeText(a.created_at)}`)),
  "/api/operations": (data) =>
    fillList("operations", data.operations || [], (op) => {
      const li = item(`status-${op.status}`, op.title, `${op.status_text} · ${op.progress}%`);
      const bar = element("div", "progress");
      const fill = element("div");
      fill.style.width = `${op.progress}%`;
      bar.append(fill);
      li.append(bar);
      return li;
    }),
  "/api/preferences": (preferences) => {
    byId("pref-sound").checked = Boolean(preferences.notify_sound);
    byId("pref-compact").checked = Boolean(preferences.compact);
    document.body.classList.toggle("compact", Boolean(preferences.compact));
  },
};

// Without a sign-in the cabinets are refused (401): the window offers none, and that is no loss of
// connection.
function renderSignedOut() {
  const select = byId("cabinet-select");
  const option = element("option", "", "Войдите по сертификату, чтобы выбрать кабинет");
  option.disabled = true;
  option.selected = true;
  select.replaceChildren(option);
}

async function poll() {
  const results = await Promise.allSettled(
    Object.entries(renderers).map(async ([path, render]) => {
      try {
        render(await getJson(path));
      } catch (error) {
        if (path !== "/api/cabinets" || error.status !== 401) throw error;
        renderSignedOut();
      }
    }));
  const failed = results.filter((r) => r.status === "rejected").length;
  const connection = byId("connection");
  connection.textContent = failed ? `Нет связи с сервером (${failed} из ${results.length})` : "Соединение с сервером установлено";
  connection.className = failed ? "offline" : "";
}

function addMessage(role, text) {
  const messages = byId("messages");
  messages.append(element("div", `message ${role}`, text));
  messages.scrollTop = messages.scrollHeight;
}

async function send(text) {
  const trimmed = text.trim();
  if (!trimmed) return;
  addMessage("user", trimmed);
  byId("message-text").value = "";
  byId("suggestions").replaceChildren();
  const button = byId("send");
  button.disabled = true;
  try {
    const answer = await postJson("/api/chat/messages", { text: trimmed });
    addMessage("assistant", answer.reply.text);
  } catch (error) {
    addMessage("error", `Сообщение не отправлено: ${error.message}`);
  } finally {
    button.disabled = false;
  }
}

async function newChat() {
  byId("messages").replaceChildren();
  addMessage("assistant", "Новый чат. Чем помочь?");
  const suggestions = byId("suggestions");
  suggestions.replaceChildren();
  try {
    const data = await getJson("/api/chat/suggestions");
    for (const text of data.suggestions || []) {
      const button = element("button", "suggestion", text);
      button.type = "button";
      button.addEventListener("click", () => send(text));
      suggestions.append(button);
    }
  } catch (error) {
    addMessage("error", `Подсказки недоступны: ${error.message}`);
  }
  byId("message-text").focus();
}

async function savePreference(name, value) {
  try {
    renderers["/api/preferences"](await postJson("/api/preferences", { [name]: value }));
  } catch (error) {
    addMessage("error", error.message);
  }
}

byId("composer").addEventListener("submit", (event) => {
  event.preventDefault();
  send(byId("message-text").value);
});
byId("message-text").addEventListener("keydown", (event) => {
  if (event.key === "Enter" && !event.shiftKey) {
    event.preventDefault();
    send(byId("message-text").value);
  }
});
byId("new-chat").addEventListener("click", newChat);
byId("pref-sound").addEventListener("change", (e) => savePreference("notify_sound", e.target.checked));
byId("pref-compact").addEventListener("change", (e) => savePreference("compact", e.target.checked));

poll();
setInterval(poll, POLL_MS);

byId("cabinet-select").addEventListener("change", async (event) => {
  try {
    await postJson(`/api/cabinets/${encodeURIComponent(event.target.value)}/select`, {});
  } catch (error) {
    addMessage("error", `Кабинет не выбран: ${error.message}`);
  }
  poll();
});
