"use strict";
// Shared by the hub's pages: requests to the hub's API (a console log-in
// travels as the hub's HttpOnly cookie, never as the password), building
// elements whose texts are always text and never markup, and the change
// hints that make a page refresh.
const Lumenvale = (() => {
  const kRequestTimeoutMs = 10000;
  const kPollMs = 1000;
  // A page that has the change hints still refreshes now and then, in case
  // a hint was lost.
  const kSafetyRefreshMs = 15000;
  const kEventsRetryMs = 10000;

  class ApiError extends Error {
    constructor(status, message, needPassword) {
      super(message);
      this.status = status;
      this.needPassword = needPassword;
    }
  }

  async function request(method, path, body) {
    const headers = {};
    if (body !== undefined) headers["Content-Type"] = "application/json";
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), kRequestTimeoutMs);
    let response;
    try {
      response = await fetch(path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        cache: "no-store",
        credentials: "same-origin",
        signal: controller.signal,
      });
    } catch (e) {
      throw new ApiError(0, "連不上 Hub，請確認 Hub 電腦已開機、網路正常。", false);
    } finally {
      clearTimeout(timer);
    }
    let data = null;
    try {
      data = await response.json();
    } catch (e) {
      data = null;
    }
    if (!response.ok) {
      const said = data && typeof data.error === "string" && data.error ? data.error : "";
      const needPassword = response.status === 401 && !!(data && data.needPassword);
      throw new ApiError(response.status, said || "Hub 回覆錯誤（" + response.status + "）", needPassword);
    }
    return data;
  }

  // el("td", {className: "on"}, "text", child): strings become text nodes.
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    if (props) {
      for (const [key, value] of Object.entries(props)) {
        if (value === undefined || value === null) continue;
        if (key === "dataset") Object.assign(node.dataset, value);
        else if (key === "className" || key === "value" || key === "checked" || key === "disabled" ||
                 key === "type" || key === "title" || key === "href" || key === "id" || key === "name" ||
                 key === "selected" || key === "htmlFor")
          node[key] = value;
        else node.setAttribute(key, String(value));
      }
    }
    for (const child of children) {
      if (child === undefined || child === null || child === false) continue;
      node.appendChild(typeof child === "object" ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  // Sets the choices of a <select> to [value, label] pairs. The list is
  // rebuilt only when it changed, so that an open list is not closed under
  // the user's pointer. A choice the user made (the select's "touched"
  // mark) is kept while it is still offered; otherwise `wanted` is chosen,
  // or the first choice when `wanted` is not offered.
  function setChoices(select, choices, wanted) {
    const key = JSON.stringify(choices);
    const kept = select.value;
    if (select.dataset.choices !== key) {
      select.replaceChildren(...choices.map(([value, label]) => el("option", {value}, label)));
      select.dataset.choices = key;
    }
    const offered = (value) => choices.some(([choice]) => choice === value);
    if (select.dataset.touched && offered(kept)) select.value = kept;
    else if (offered(wanted)) select.value = wanted;
    else if (choices.length) select.value = choices[0][0];
  }

  function formatBitrate(bitsPerSecond) {
    const bps = Number(bitsPerSecond) || 0;
    if (bps <= 0) return "";
    if (bps >= 1e6) return (bps / 1e6).toFixed(1) + " Mbps";
    return Math.round(bps / 1e3) + " kbps";
  }

  function text(value) {
    return typeof value === "string" ? value : "";
  }

  // Calls `refresh` (an async function) at once, on every change hint from
  // /api/events, and every second while the hints are not coming through.
  // Refreshes never overlap: hints that arrive during one lead to exactly
  // one more.
  function watch(refresh) {
    let running = false;
    let again = false;
    let pollTimer = 0;
    let source = null;

    async function run() {
      if (running) {
        again = true;
        return;
      }
      running = true;
      try {
        do {
          again = false;
          try {
            await refresh();
          } catch (e) {
            // The page shows its own errors; the watch goes on.
          }
        } while (again);
      } finally {
        running = false;
      }
    }

    function poll(on) {
      if (on && !pollTimer) pollTimer = setInterval(run, kPollMs);
      if (!on && pollTimer) {
        clearInterval(pollTimer);
        pollTimer = 0;
      }
    }

    function listen() {
      if (typeof EventSource !== "function") return;
      source = new EventSource("/api/events");
      source.onopen = () => {
        poll(false);
        run();
      };
      source.onmessage = () => run();
      source.onerror = () => {
        poll(true);
        if (source.readyState === EventSource.CLOSED) {
          source = null;
          setTimeout(listen, kEventsRetryMs);
        }
      };
    }

    poll(true);
    listen();
    setInterval(run, kSafetyRefreshMs);
    run();
    return run;
  }

  // Logs in to the console; the hub answers with its session cookie, so
  // the password is sent this once and kept nowhere.
  function login(password) {
    return request("POST", "/api/login", {password});
  }

  return {ApiError, request, el, setChoices, formatBitrate, text, watch, login};
})();
