"use strict";
// This computer's page: which node it is, whether it is on line, whether
// its screen is being shared, and the broadcast it receives. The node is
// the one whose control session comes from the address this browser
// reaches the hub from (the hub's /api/whoami), or the one named by
// "?node=" in the page's address.
(() => {
  const {el, text, request, ApiError, formatBitrate} = Lumenvale;
  const $ = (id) => document.getElementById(id);
  const wanted = new URLSearchParams(location.search).get("node") || "";

  async function optional(path) {
    try {
      return await request("GET", path);
    } catch (e) {
      if (e instanceof ApiError && e.status === 404) return null;
      throw e;
    }
  }

  // The link carries a ticket the hub gives to this computer for its own
  // node's broadcast (or, on the hub's computer, the viewer ticket).
  function receiverLink(route) {
    const plain = "receiver.html?route=" + encodeURIComponent(route.id);
    const link = el("a", {href: plain, className: "watch big"}, "在瀏覽器觀看「" + (text(route.name) || route.id) + "」");
    request("POST", "/api/routes/" + encodeURIComponent(route.id) + "/ticket").then((answer) => {
      if (answer && typeof answer.ticket === "string") {
        link.href = plain + "&ticket=" + encodeURIComponent(answer.ticket);
      }
    }, () => {});
    return link;
  }

  function nodeCard(node, routes) {
    const status = node.status && typeof node.status === "object" ? node.status : {};
    const card = el("section", {className: "card node", dataset: {node: node.id}});
    card.appendChild(el("h2", null, text(node.name) || node.id));
    card.appendChild(el("p", {className: "online " + (node.online ? "on" : "off")},
                        node.online ? "已連上 Hub" : "沒有連上 Hub（請確認 Lumenvale 已啟動）"));
    if (text(node.host)) card.appendChild(el("p", {className: "note"}, "電腦名稱：" + text(node.host)));

    const sharing = routes.filter((r) => r.source === node.id && r.on !== false);
    const shared = el("p", {className: "sharing"});
    if (sharing.length > 0 || status.streaming) {
      const names = sharing.map((r) => "「" + (text(r.name) || r.id) + "」").join("、");
      let line = "這台電腦的畫面正在廣播" + (names ? "：" + names : "");
      if (status.streaming) line += "（傳送中" + (formatBitrate(status.bitrate) ? "，" + formatBitrate(status.bitrate) : "") + "）";
      else line += "（等待開始傳送）";
      shared.textContent = line;
      shared.classList.add("on");
    } else {
      shared.textContent = "這台電腦的畫面沒有被分享。";
    }
    card.appendChild(shared);

    const receiving = routes.filter((r) => r.on !== false && Array.isArray(r.receivers) &&
                                           r.receivers.some((x) => x && x.node === node.id));
    if (receiving.length === 0 && text(status.receiverRouteId)) {
      receiving.push({id: text(status.receiverRouteId), name: ""});
    }
    const watch = el("div", {className: "receiving"});
    if (receiving.length > 0) {
      watch.appendChild(el("p", null, "這台電腦正在接收廣播。"));
      if (status.playbackClosed) watch.appendChild(el("p", {className: "warn"}, "播放視窗已被關閉，可以改在瀏覽器觀看："));
      for (const route of receiving) watch.appendChild(el("p", null, receiverLink(route)));
    } else {
      watch.appendChild(el("p", null, "這台電腦目前沒有接收廣播。"));
    }
    card.appendChild(watch);
    if (text(status.note)) card.appendChild(el("p", {className: "note"}, text(status.note)));
    return card;
  }

  async function refresh() {
    try {
      const [info, state, routesAnswer, me] = await Promise.all([
        request("GET", "/api/info"), request("GET", "/api/state"), optional("/api/routes"), optional("/api/whoami")]);
      $("hub").textContent = [text(info && info.hubName), text(info && info.hubAddr)].filter(Boolean).join("　");
      const nodes = (state && Array.isArray(state.nodes) ? state.nodes : []).filter((n) => n && typeof n.id === "string");
      const routes = (routesAnswer && Array.isArray(routesAnswer.routes) ? routesAnswer.routes : [])
                         .filter((r) => r && typeof r.id === "string");
      const address = text(me && me.address);
      const here = me && Array.isArray(me.nodes) ? me.nodes : [];
      let mine;
      if (wanted) mine = nodes.filter((n) => n.id === wanted);
      else mine = nodes.filter((n) => here.includes(n.id));
      // An on-line node first: an old entry from the same address is less likely this computer now.
      mine.sort((a, b) => Number(!!b.online) - Number(!!a.online));
      $("nodes").replaceChildren(...mine.map((node) => nodeCard(node, routes)));
      $("unknown").classList.toggle("hidden", mine.length > 0);
      if (mine.length === 0) {
        $("unknown-text").textContent = wanted
            ? "Hub 上沒有代號為「" + wanted + "」的電腦。"
            : "Hub 上沒有從這台電腦" + (address ? "（" + address + "）" : "") + "連上的節點。請確認這台電腦的 Lumenvale 已啟動，或從下面選擇。";
        const choose = $("choose");
        const choices = nodes.map((n) => [n.id, (text(n.name) || n.id) + (n.online ? "" : "（離線）")]);
        Lumenvale.setChoices(choose, choices, "");
        $("choose-link").href = "local.html?node=" + encodeURIComponent(choose.value);
      }
      $("message").textContent = "";
      $("message").className = "message";
    } catch (e) {
      $("message").textContent = e.message;
      $("message").className = "message error";
    }
  }

  $("choose").addEventListener("change", () => {
    $("choose").dataset.touched = "1";
    $("choose-link").href = "local.html?node=" + encodeURIComponent($("choose").value);
  });
  Lumenvale.watch(refresh);
})();
