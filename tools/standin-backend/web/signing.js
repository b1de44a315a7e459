// Document signing: the operator's text or file goes to the backend, which hands it to the
// workstation's signer as a signing job; the page follows the job until the signature is back and
// shows the backend's check of it. byId, element, getJson and postJson come from app.js, which
// index.html loads first.
"use strict";

(() => {
  const PROGRESS_POLL_MS = 1000;
  const PROGRESS_LIMIT_MS = 5 * 60 * 1000;
  const LARGEST_DOCUMENT = 10000000;
  const ATTRIBUTE_NAMES = {
    "content-type": "тип содержимого",
    "message-digest": "хэш документа",
    "signing-time": "время подписи",
    "signing-certificate-v2": "сертификат подписанта (v2)",
    "smime-capabilities": "возможности S/MIME",
  };

  let following = false;

  const source = () => document.querySelector("input[name=sign-source]:checked").value;

  function showSource() {
    const file = source() === "file";
    byId("sign-text").hidden = file;
    byId("sign-file").hidden = !file;
    // A file is signed with a detached signature only.
    const detached = byId("sign-detached");
    if (file) detached.checked = true;
    detached.disabled = file;
  }

  function base64OfBytes(bytes) {
    let binary = "";
    const chunk = 0x8000;
    for (let i = 0; i < bytes.length; i += chunk) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk));
    }
    return btoa(binary);
  }

  function showResult(kind, verdict, details) {
    const box = byId("sign-result");
    box.className = `sign-result ${kind}`;
    box.replaceChildren(element("div", "verdict", verdict));
    if (details && details.length) {
      const list = element("dl");
      for (const [term, value] of details) list.append(element("dt", "", term), element("dd", "", value));
      box.append(list);
    }
    box.hidden = false;
  }

  function fullTime(iso) {
    const when = new Date(iso);
    return Number.isNaN(when.getTime()) ? iso || "—" : when.toLocaleString("ru-RU");
  }

  function showSigned(progress, detached) {
    const details = [["Вид подписи", detached ? "откреплённая" : "присоединённая"]];
    if (!progress.verified) {
      details.push(["Причина", progress.problem || "не указана"]);
      showResult("invalid", "Подпись не прошла проверку", details);
      return;
    }
    const attributes = (progress.attributes || []).map((name) => ATTRIBUTE_NAMES[name] || name);
    details.push(
      ["Подписант", progress.subject || "—"],
      ["Время подписи", fullTime(progress.signing_time)],
      ["Подписанные атрибуты", attributes.join(", ") || "—"],
      ["Сертификат", progress.thumbprint || "—"]);
    showResult("valid", "Подпись действительна", details);
  }

  async function follow(job, detached) {
    const started = Date.now();
    while (Date.now() - started < PROGRESS_LIMIT_MS) {
      await new Promise((resolve) => setTimeout(resolve, PROGRESS_POLL_MS));
      let progress;
      try {
        progress = await getJson(`/api/documents/sign/${encodeURIComponent(job)}`);
      } catch (error) {
        showResult("failed", "Нет ответа о подписи", [["Ошибка", error.message]]);
        return;
      }
      if (progress.state === "signed") {
        showSigned(progress, detached);
        return;
      }
      if (progress.state === "failed") {
        showResult("failed", "Рабочее место не подписало документ", [["Причина", progress.error || "не указана"]]);
        return;
      }
    }
    showResult("failed", "Рабочее место не ответило", [["Задание", job]]);
  }

  // The certificates the workstation announced; the one it logged in with comes first.
  async function loadCertificates() {
    const select = byId("sign-certificate");
    let offered;
    try {
      offered = await getJson("/api/documents/certificates");
    } catch {
      return;
    }
    const chosen = select.value || offered.preferred;
    select.replaceChildren(
      ...offered.certificates.map((certificate) => {
        // Organisation and holder read better than a subject cut short; the thumbprint's tail tells
        // two certificates of one holder apart.
        const names = [certificate.organization, certificate.person].filter(Boolean).join(" — ");
        const tail = (certificate.thumbprint || "").slice(-8);
        const option = element("option", "", names ? `${names} · ${tail}` : certificate.label || certificate.thumbprint);
        option.value = certificate.thumbprint;
        return option;
      }));
    if (chosen) select.value = chosen;
  }

  async function documentBody() {
    const detached = byId("sign-detached").checked;
    const thumbprint = byId("sign-certificate").value;
    const chosen = thumbprint ? { thumbprint } : {};
    if (source() === "text") {
      const text = byId("sign-text").value;
      if (!text) throw new Error("Введите текст документа.");
      return { text, detached, ...chosen };
    }
    const file = byId("sign-file").files[0];
    if (!file) throw new Error("Выберите файл.");
    if (file.size < 1 || file.size > LARGEST_DOCUMENT) throw new Error("Файл должен быть от 1 байта до 10 000 000 байт.");
    return { data_base64: base64OfBytes(new Uint8Array(await file.arrayBuffer())), detached: true, ...chosen };
  }

  async function sign(event) {
    event.preventDefault();
    if (following) return;
    following = true;
    const button = byId("sign-submit");
    button.disabled = true;
    try {
      const body = await documentBody();
      const answer = await postJson("/api/documents/sign", body);
      showResult("waiting", "Ожидает подписи на рабочем месте…", [["Задание", answer.job]]);
      await follow(answer.job, body.detached);
    } catch (error) {
      showResult("failed", "Документ не отправлен на подпись", [["Причина", error.message]]);
    } finally {
      following = false;
      button.disabled = false;
    }
  }

  for (const radio of document.querySelectorAll("input[name=sign-source]")) {
    radio.addEventListener("change", showSource);
  }
  byId("sign-form").addEventListener("submit", sign);
  byId("sign-certificate").addEventListener("focus", loadCertificates);
  showSource();
  loadCertificates();
})();
