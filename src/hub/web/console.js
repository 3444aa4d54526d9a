"use strict";
// The console: the classroom's computers as the hub sees them, the running
// broadcasts, and the forms that start, change and stop a broadcast.
//
// The page re-renders from /api/state and /api/routes on every change hint,
// so it must never undo what the teacher is in the middle of choosing: a
// select the teacher touched keeps its value until the change is sent, and
// lists are rebuilt only when what they offer changed.
(() => {
  const {el, setChoices, formatBitrate, text, request, ApiError} = Lumenvale;

  const kQualities = [
    {key: "native", label: "原始解析度，30 fps，6 Mbps（預設）", width: 0, height: 0, fps: 30, bitrate: 6000000},
    {key: "1080p", label: "1080p，30 fps，6 Mbps", width: 1920, height: 1080, fps: 30, bitrate: 6000000},
    {key: "720p", label: "720p，30 fps，3 Mbps", width: 1280, height: 720, fps: 30, bitrate: 3000000},
    {key: "720p-light", label: "720p，15 fps，1.5 Mbps（省頻寬）", width: 1280, height: 720, fps: 15, bitrate: 1500000},
    {key: "480p", label: "480p，15 fps，0.8 Mbps（網路很慢時）", width: 854, height: 480, fps: 15, bitrate: 800000},
  ];
  const kModes = [["", "畫面與聲音"], ["video", "只有畫面"], ["audio", "只有聲音"]];
  const kVideoKinds = ["screen", "camera"];

  let nodes = [];
  let routes = [];
  // Set once the watch runs: refreshes that never overlap.
  let refreshNow = () => {};
  const $ = (id) => document.getElementById(id);

  // --- messages and the console password -----------------------------------

  function showMessage(message, kind) {
    const box = $("message");
    box.textContent = message || "";
    box.className = "message" + (kind ? " " + kind : "");
  }

  let pendingChange = null;

  function askPassword(retry) {
    pendingChange = retry;
    $("password-box").classList.remove("hidden");
    $("password").value = "";
    $("password").focus();
  }

  // Sends a change; a request for the password shows the log-in form and
  // sends the change again once logged in.
  async function change(method, path, body, done) {
    try {
      const answer = await request(method, path, body);
      if (done) done(answer);
      showMessage("", "");
      refreshNow();
      return true;
    } catch (e) {
      showMessage(e.message, "error");
      if (e instanceof ApiError && e.needPassword) askPassword(() => change(method, path, body, done));
      return false;
    }
  }

  $("password-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const value = $("password").value;
    if (!value) return;
    $("password-ok").disabled = true;
    try {
      await Lumenvale.login(value);
    } catch (e) {
      // A wrong password, or too many of them: say so and ask again.
      showMessage(e.message, "error");
      $("password").value = "";
      $("password").focus();
      return;
    } finally {
      $("password-ok").disabled = false;
    }
    $("password").value = "";
    $("password-box").classList.add("hidden");
    showMessage("已登入中控台。", "ok");
    const retry = pendingChange;
    pendingChange = null;
    if (retry) retry();
  });
  $("password-cancel").addEventListener("click", () => {
    pendingChange = null;
    $("password").value = "";
    $("password-box").classList.add("hidden");
  });

  // --- facts about nodes ----------------------------------------------------

  function nodeName(id) {
    const node = nodes.find((n) => n.id === id);
    return node ? text(node.name) || node.id : id;
  }
  function inputsOf(node, kinds) {
    return (Array.isArray(node && node.inputs) ? node.inputs : []).filter((i) => i && kinds.includes(i.kind));
  }
  function displaysOf(node) {
    return Array.isArray(node && node.displays) ? node.displays.filter((d) => d && typeof d.id === "string") : [];
  }
  function statusOf(node) {
    return node && node.status && typeof node.status === "object" ? node.status : {};
  }
  function inputLabel(input) {
    let label = text(input.name) || text(input.id);
    if (input.primary) label += "（主螢幕）";
    if (input.loopback) label += "（電腦播放的聲音）";
    return label;
  }
  function videoChoices(node) {
    return inputsOf(node, kVideoKinds).map((i) => [text(i.id), inputLabel(i)]);
  }
  function audioChoices(node) {
    return [["", "不傳聲音"], ...inputsOf(node, ["audio"]).map((i) => [text(i.id), inputLabel(i)])];
  }
  function displayChoices(node) {
    const list = displaysOf(node).map((d) => {
      let label = text(d.name) || d.id;
      if (d.w && d.h) label += "（" + d.w + "×" + d.h + "）";
      if (d.primary) label += "（主螢幕）";
      return [d.id, label];
    });
    return [["", "預設顯示器"], ...list];
  }
  // The route's input stays a choice while the source is off line or no
  // longer reports it, so that applying another change does not drop it.
  function withCurrent(choices, current) {
    if (!current || choices.some(([value]) => value === current)) return choices;
    return [...choices, [current, current + "（目前不在清單中）"]];
  }
  function qualityKey(settings) {
    const s = settings || {};
    const found = kQualities.find((q) => q.width === (s.width || 0) && q.height === (s.height || 0) &&
                                         q.fps === (s.fps || 30) && q.bitrate === (s.bitrate || 6000000));
    return found ? found.key : "custom";
  }
  function qualityChoices(settings) {
    const choices = kQualities.map((q) => [q.key, q.label]);
    if (settings && qualityKey(settings) === "custom") {
      const s = settings;
      const size = s.width && s.height ? s.width + "×" + s.height : "原始解析度";
      choices.push(["custom", "自訂（" + size + "，" + (s.fps || 30) + " fps，" + formatBitrate(s.bitrate || 6000000) + "）"]);
    }
    return choices;
  }
  function qualitySettings(key, previous) {
    const q = kQualities.find((quality) => quality.key === key);
    if (!q) return previous || {};
    return {width: q.width, height: q.height, fps: q.fps, bitrate: q.bitrate};
  }
  function touch(select, onChange) {
    select.addEventListener("change", () => {
      select.dataset.touched = "1";
      if (onChange) onChange();
    });
  }
  function untouch(...selects) {
    for (const select of selects) delete select.dataset.touched;
  }

  // --- roster ----------------------------------------------------------------

  function renderRoster() {
    const body = $("nodes");
    $("no-nodes").classList.toggle("hidden", nodes.length > 0);
    $("roster").classList.toggle("hidden", nodes.length === 0);
    body.replaceChildren(...nodes.map((node) => {
      const status = statusOf(node);
      const inputs = el("ul", {className: "plain"}, ...(Array.isArray(node.inputs) ? node.inputs : []).map((input) =>
        el("li", null, inputLabel(input), input.note ? el("div", {className: "note"}, text(input.note)) : null)));
      const displays = el("ul", {className: "plain"}, ...displaysOf(node).map((d) =>
        el("li", null, text(d.name) || d.id, d.w && d.h ? "（" + d.w + "×" + d.h + "）" : "", d.primary ? "（主螢幕）" : "")));
      const playing = [];
      if (status.streaming) playing.push(el("div", {className: "on"}, "正在傳送畫面"));
      if (status.receiving) playing.push(el("div", {className: "on"}, "正在接收廣播"));
      if (status.playbackClosed) playing.push(el("div", {className: "warn"}, "播放視窗已被關閉"));
      const remove = el("button", {type: "button", className: "danger remove-node",
                                   title: "從名冊移除這台電腦；它再連上時會重新出現"}, "移除");
      remove.addEventListener("click", () => removeNode(node));
      return el("tr", {dataset: {node: node.id}},
                el("td", {className: node.online ? "on" : "off"}, node.online ? "上線" : "離線"),
                el("td", null, text(node.name) || node.id),
                el("td", null, text(node.host)),
                el("td", null, inputs),
                el("td", null, displays),
                el("td", null, formatBitrate(status.bitrate)),
                el("td", null, text(status.note)),
                el("td", null, ...playing),
                el("td", null, remove));
    }));
  }

  async function removeNode(node) {
    const name = text(node.name) || node.id;
    const note = node.online ? "它現在在線上，連線會中斷；再連上時會重新出現在名冊。" : "";
    if (!window.confirm("要把「" + name + "」從名冊移除嗎？" + note)) return;
    if (await change("DELETE", "/api/nodes/" + encodeURIComponent(node.id))) {
      showMessage("已將「" + name + "」從名冊移除。", "ok");
    }
  }

  // --- one receiver row, in the new-broadcast form and in a route's card -----

  // A row with a display and a mode select for one receiving node. `pick`
  // is the receiver as last sent (or null); `onChange` hears the teacher's
  // choices.
  function receiverControls(onChange) {
    const display = el("select", {className: "display", "aria-label": "顯示器"});
    const mode = el("select", {className: "mode", "aria-label": "播放內容"});
    touch(display, onChange);
    touch(mode, onChange);
    return {display, mode};
  }
  function updateReceiverControls(controls, node, receiver) {
    setChoices(controls.display, displayChoices(node), text(receiver && receiver.display));
    setChoices(controls.mode, kModes, text(receiver && receiver.mode));
  }

  // --- the new-broadcast form -------------------------------------------------

  const form = {rows: new Map()};

  function renderForm() {
    const sources = nodes.filter((n) => videoChoices(n).length > 0 || inputsOf(n, ["audio"]).length > 0);
    setChoices($("source"), sources.map((n) => [n.id, (text(n.name) || n.id) + (n.online ? "" : "（離線）")]),
               (sources.find((n) => n.online) || sources[0] || {}).id || "");
    const source = nodes.find((n) => n.id === $("source").value);
    setChoices($("video"), source ? [...videoChoices(source), ["", "不傳畫面"]] : [], firstVideo(source));
    setChoices($("audio"), source ? audioChoices(source) : [], firstAudio(source));
    setChoices($("quality"), qualityChoices(null), kQualities[0].key);
    $("start").disabled = !source;

    const others = nodes.filter((n) => !source || n.id !== source.id);
    $("no-receivers").classList.toggle("hidden", others.length > 0);
    $("receivers-table").classList.toggle("hidden", others.length === 0);
    for (const [id, row] of form.rows) {
      if (!others.some((n) => n.id === id)) {
        row.root.remove();
        form.rows.delete(id);
      }
    }
    const body = $("receivers");
    for (const node of others) {
      let row = form.rows.get(node.id);
      if (!row) {
        const check = el("input", {type: "checkbox", className: "pick", dataset: {node: node.id}, "aria-label": "接收"});
        const controls = receiverControls(() => { check.checked = true; });
        const name = el("td");
        row = {check, controls, name, root: el("tr", {dataset: {node: node.id}},
               el("td", null, check), name, el("td", null, controls.display), el("td", null, controls.mode))};
        form.rows.set(node.id, row);
      }
      row.name.replaceChildren(el("span", null, text(node.name) || node.id,
                                  node.online ? null : el("span", {className: "off"}, "（離線）")));
      updateReceiverControls(row.controls, node, null);
      body.appendChild(row.root);  // keeps the roster's order
    }
  }

  // The default video: a screen that is not the main one (in a classroom
  // that is the projector), else any screen, else a camera.
  function firstVideo(node) {
    const video = inputsOf(node, kVideoKinds);
    const screens = video.filter((i) => i.kind === "screen");
    const pick = screens.find((i) => !i.primary) || screens[0] || video[0];
    return pick ? text(pick.id) : "";
  }
  function firstAudio(node) {
    const audio = inputsOf(node, ["audio"]);
    const pick = audio.find((i) => i.loopback) || audio.find((i) => i.primary) || audio[0];
    return pick ? text(pick.id) : "";
  }

  touch($("source"), () => {
    untouch($("video"), $("audio"));
    renderForm();
  });
  touch($("video"));
  touch($("audio"));
  touch($("quality"));
  $("receivers-all").addEventListener("click", () => {
    for (const row of form.rows.values()) row.check.checked = true;
  });
  $("receivers-none").addEventListener("click", () => {
    for (const row of form.rows.values()) row.check.checked = false;
  });

  function newRouteId() {
    const random = new Uint32Array(2);
    crypto.getRandomValues(random);
    return "r-" + Date.now().toString(36) + "-" + random[0].toString(36) + random[1].toString(36);
  }

  $("start").addEventListener("click", async () => {
    const source = $("source").value;
    if (!source) return;
    const receivers = [];
    for (const [id, row] of form.rows) {
      if (row.check.checked) receivers.push({node: id, display: row.controls.display.value, mode: row.controls.mode.value});
    }
    if (receivers.length === 0) {
      showMessage("請至少勾選一台要看廣播的電腦。", "error");
      return;
    }
    if (!$("video").value && !$("audio").value) {
      showMessage("請選擇要傳的畫面或聲音。", "error");
      return;
    }
    const id = newRouteId();
    const route = {
      id,
      name: $("route-name").value.trim() || nodeName(source) + " 的畫面",
      source,
      video: $("video").value,
      audio: $("audio").value,
      settings: qualitySettings($("quality").value),
      receivers,
      on: true,
    };
    $("start").disabled = true;
    const ok = await change("PUT", "/api/routes/" + encodeURIComponent(id), route);
    $("start").disabled = false;
    if (ok) {
      showMessage("廣播已開始。", "ok");
      $("route-name").value = "";
      for (const row of form.rows.values()) row.check.checked = false;
    }
  });

  // --- running broadcasts -------------------------------------------------------

  const cards = new Map();

  function makeCard(id) {
    const card = {id, dirty: false, draft: [], receiverRows: new Map()};
    const markDirty = () => {
      card.dirty = true;
      card.apply.disabled = false;
      card.revert.classList.remove("hidden");
    };
    card.markDirty = markDirty;
    card.title = el("h3", {className: "title"});
    card.state = el("div", {className: "row state"});
    card.video = el("select", {className: "video", "aria-label": "畫面"});
    card.audio = el("select", {className: "audio", "aria-label": "聲音"});
    card.quality = el("select", {className: "quality", "aria-label": "畫質"});
    for (const select of [card.video, card.audio, card.quality]) touch(select, markDirty);
    card.receiverBody = el("tbody");
    card.add = el("select", {className: "add", "aria-label": "加入電腦"});
    const addButton = el("button", {type: "button", className: "add-receiver"}, "加入");
    addButton.addEventListener("click", () => {
      const node = card.add.value;
      if (!node || card.draft.some((r) => r.node === node)) return;
      card.draft.push({node, display: "", mode: ""});
      markDirty();
      render();
    });
    card.apply = el("button", {type: "button", className: "primary apply", disabled: true}, "套用變更");
    card.apply.addEventListener("click", () => applyCard(card));
    card.revert = el("button", {type: "button", className: "revert hidden"}, "取消變更");
    card.revert.addEventListener("click", () => {
      card.dirty = false;
      untouch(card.video, card.audio, card.quality);
      for (const row of card.receiverRows.values()) untouch(row.controls.display, row.controls.mode);
      render();
    });
    const stop = el("button", {type: "button", className: "danger stop"}, "停止廣播");
    stop.addEventListener("click", async () => {
      stop.disabled = true;
      if (await change("DELETE", "/api/routes/" + encodeURIComponent(id))) showMessage("廣播已停止。", "ok");
      stop.disabled = false;
    });
    card.watch = el("a", {className: "watch", href: "receiver.html?route=" + encodeURIComponent(id), target: "_blank",
                          rel: "noopener"}, "在這台電腦的瀏覽器觀看");
    card.root = el("div", {className: "card route", dataset: {route: id}},
                   card.title, card.state,
                   el("div", {className: "row"}, el("label", null, "畫面 ", card.video), el("label", null, "聲音 ", card.audio),
                      el("label", null, "畫質 ", card.quality)),
                   el("table", null, el("thead", null, el("tr", null, el("th", null, "接收的電腦"), el("th", null, "連線"),
                                                             el("th", null, "顯示器"), el("th", null, "播放內容"), el("th"))),
                      card.receiverBody),
                   card.addRow = el("div", {className: "row"}, el("label", null, "加入電腦 ", card.add), addButton),
                   el("div", {className: "row"}, card.apply, card.revert, stop, card.watch));
    return card;
  }

  // The watch link carries the route's viewer ticket, which the hub gives
  // only to who may change broadcasts; a new one comes with a new source.
  async function watchLink(card, id, key) {
    const plain = "receiver.html?route=" + encodeURIComponent(id);
    card.watch.href = plain;
    if (!key) return;
    try {
      const answer = await request("POST", "/api/routes/" + encodeURIComponent(id) + "/ticket");
      if (card.linkKey === key && answer && typeof answer.ticket === "string") {
        card.watch.href = plain + "&ticket=" + encodeURIComponent(answer.ticket);
      }
    } catch (e) {
      if (card.linkKey === key) card.linkKey = null;  // asked again at the next update
    }
  }

  function updateCard(card, route) {
    card.route = route;
    const linkKey = route.on === false ? "" : text(route.source) + " " + route.streamPort;
    if (card.linkKey !== linkKey) {
      card.linkKey = linkKey;
      watchLink(card, route.id, linkKey);
    }
    const source = nodes.find((n) => n.id === route.source);
    card.title.replaceChildren(el("span", null, text(route.name) || route.id));
    const state = [];
    state.push(el("span", {className: "badge " + (route.on === false ? "off" : "on")}, route.on === false ? "已暫停" : "廣播中"));
    state.push(el("span", null, "來源：" + nodeName(text(route.source)) + (source && !source.online ? "（離線）" : "")));
    if (route.sourceConnected !== undefined) {
      state.push(el("span", {className: route.sourceConnected ? "on" : "warn"},
                    route.sourceConnected ? "來源已連上" : "等待來源送出畫面"));
    }
    const rate = formatBitrate(route.bitrate);
    if (rate) state.push(el("span", null, "位元率 " + rate));
    card.state.replaceChildren(...state);

    if (!card.dirty) {
      card.draft = (Array.isArray(route.receivers) ? route.receivers : [])
          .filter((r) => r && typeof r.node === "string")
          .map((r) => ({node: r.node, display: text(r.display), mode: text(r.mode)}));
      untouch(card.video, card.audio, card.quality);
      for (const row of card.receiverRows.values()) untouch(row.controls.display, row.controls.mode);
      card.apply.disabled = true;
      card.revert.classList.add("hidden");
    }
    setChoices(card.video, withCurrent([...videoChoices(source), ["", "不傳畫面"]], text(route.video)),
               text(route.video));
    setChoices(card.audio, withCurrent(audioChoices(source), text(route.audio)), text(route.audio));
    setChoices(card.quality, qualityChoices(route.settings), qualityKey(route.settings));

    const connected = new Map((Array.isArray(route.receivers) ? route.receivers : [])
                                  .filter((r) => r && typeof r.node === "string").map((r) => [r.node, r.connected]));
    for (const [node, row] of card.receiverRows) {
      if (!card.draft.some((r) => r.node === node)) {
        row.root.remove();
        card.receiverRows.delete(node);
      }
    }
    for (const receiver of card.draft) {
      let row = card.receiverRows.get(receiver.node);
      if (!row) {
        const node = receiver.node;
        const controls = receiverControls(() => {
          const kept = card.draft.find((r) => r.node === node);
          if (kept) {
            kept.display = controls.display.value;
            kept.mode = controls.mode.value;
          }
          card.markDirty();
        });
        const remove = el("button", {type: "button", className: "remove"}, "移除");
        remove.addEventListener("click", () => {
          card.draft = card.draft.filter((r) => r.node !== node);
          card.markDirty();
          render();
        });
        row = {controls, name: el("td"), link: el("td"), root: null};
        row.root = el("tr", {dataset: {node: receiver.node}}, row.name, row.link, el("td", null, controls.display),
                      el("td", null, controls.mode), el("td", null, remove));
        card.receiverRows.set(receiver.node, row);
      }
      const node = nodes.find((n) => n.id === receiver.node);
      row.name.textContent = nodeName(receiver.node) + (node && !node.online ? "（離線）" : "");
      const state = connected.get(receiver.node);
      row.link.textContent = state === undefined ? "" : state ? "已連上" : "尚未連上";
      row.link.className = state ? "on" : "off";
      updateReceiverControls(row.controls, node, receiver);
      card.receiverBody.appendChild(row.root);
    }
    const addable = nodes.filter((n) => n.id !== route.source && !card.draft.some((r) => r.node === n.id));
    setChoices(card.add, addable.map((n) => [n.id, (text(n.name) || n.id) + (n.online ? "" : "（離線）")]), "");
    card.addRow.classList.toggle("hidden", addable.length === 0);
  }

  async function applyCard(card) {
    const route = card.route;
    const body = {
      id: route.id,
      name: text(route.name),
      source: text(route.source),
      video: card.video.value,
      audio: card.audio.value,
      settings: qualitySettings(card.quality.value, route.settings),
      receivers: card.draft.map((r) => ({node: r.node, display: r.display, mode: r.mode})),
      on: route.on !== false,
    };
    card.apply.disabled = true;
    const ok = await change("PUT", "/api/routes/" + encodeURIComponent(route.id), body, () => {
      card.dirty = false;
    });
    if (ok) showMessage("已套用變更。", "ok");
    else card.apply.disabled = false;
  }

  function renderRoutes() {
    const list = $("routes");
    $("no-routes").classList.toggle("hidden", routes.length > 0);
    for (const [id, card] of cards) {
      if (!routes.some((r) => r.id === id)) {
        card.root.remove();
        cards.delete(id);
      }
    }
    for (const route of routes) {
      let card = cards.get(route.id);
      if (!card) {
        card = makeCard(route.id);
        cards.set(route.id, card);
      }
      updateCard(card, route);
      list.appendChild(card.root);
    }
  }

  // --- refreshing ---------------------------------------------------------------

  function render() {
    renderRoster();
    renderForm();
    renderRoutes();
  }

  let routesMissing = false;

  async function refresh() {
    try {
      const [info, state] = await Promise.all([request("GET", "/api/info"), request("GET", "/api/state")]);
      $("hub").textContent = [text(info && info.hubName), text(info && info.hubAddr), text(info && info.version)]
          .filter(Boolean).join("　");
      nodes = (state && Array.isArray(state.nodes) ? state.nodes : []).filter((n) => n && typeof n.id === "string");
      try {
        const answer = await request("GET", "/api/routes");
        routes = (answer && Array.isArray(answer.routes) ? answer.routes : [])
                     .filter((r) => r && typeof r.id === "string");
        routesMissing = false;
      } catch (e) {
        // A hub without broadcasts still shows its roster.
        if (!(e instanceof ApiError) || e.status !== 404) throw e;
        routes = [];
        routesMissing = true;
      }
      $("new-route").classList.toggle("hidden", routesMissing);
      render();
      if ($("message").dataset.offline) {
        delete $("message").dataset.offline;
        showMessage("", "");
      }
    } catch (e) {
      $("message").dataset.offline = "1";
      showMessage(e.message, "error");
    }
  }

  refreshNow = Lumenvale.watch(refresh);
})();
