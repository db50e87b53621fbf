"use strict";
// A small status view until the full settings page arrives.
const el = (id) => document.getElementById(id);
const item = (text, cls) => { const li = document.createElement("li"); li.textContent = text; if (cls) li.className = cls; return li; };

async function refresh() {
  let s;
  try {
    const r = await fetch("/api/status", { cache: "no-store" });
    if (!r.ok) throw new Error(r.status === 403 ? "Откройте страницу настроек из меню значка в трее." : "Мостин не ответил");
    s = await r.json();
  } catch (e) {
    el("link-state").textContent = e.message;
    el("link-state").className = "bad";
    return;
  }
  el("version").textContent = "версия " + s.version;
  // Not linked with a reason: a kept secret that waits for its key.
  const why = !s.connected && s.agent && s.agent.lastError;
  el("link-state").className = why ? "bad" : "";
  el("link-state").textContent = s.connected
    ? "Подключён к кабинету «" + s.companyName + "»" + (s.companyInn ? ", ИНН " + s.companyInn : "")
    : why ? s.agent.lastError
    : s.revoked ? "Этот компьютер отключили в кабинете. Подключите его заново." : "Не подключён к кабинету";
  const printers = el("printer-list");
  printers.replaceChildren(...(s.printers || []).map((p) =>
    item(p.Name + (p.IsLabel ? " · этикетки" : "") + (p.offline ? " · нет связи: " + (p.reason || "") : ""), p.offline ? "bad" : "")));
  if (!printers.children.length) printers.append(item("Принтеров нет", "muted"));
  const jobs = el("job-list");
  const recent = (s.agent && s.agent.recentJobs) || [];
  jobs.replaceChildren(...recent.map((j) => item(j.name + " → " + j.printerKey + ": " + (j.status === "done" ? "напечатано" : j.message || "ошибка"), j.status === "done" ? "" : "bad")));
  if (!jobs.children.length) jobs.append(item("Заданий ещё не было", "muted"));
  el("device-line").textContent = "Компьютер " + s.deviceName + ", идентификатор " + s.deviceId;
  el("config-path").textContent = "Настройки: " + s.configPath;
}

refresh();
setInterval(refresh, 5000);
