#include "hub/page.h"

namespace lv::hub {

std::string_view ConsolePage() {
  return R"html(<!DOCTYPE html>
<html lang="zh-Hant">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Lumenvale 中控台</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 2em; color: #222; }
  table { border-collapse: collapse; min-width: 40em; }
  th, td { text-align: left; padding: 0.3em 0.8em; border-bottom: 1px solid #ddd; }
  .on { color: #080; } .off { color: #999; }
  #error { color: #b00; }
</style>
</head>
<body>
<h1>Lumenvale 中控台</h1>
<p id="hub"></p>
<p id="error"></p>
<table>
  <thead><tr><th>名稱</th><th>識別</th><th>狀態</th><th>主機</th><th>備註</th></tr></thead>
  <tbody id="nodes"></tbody>
</table>
<script>
function cell(row, text, cls) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  row.appendChild(td);
}
async function refresh() {
  try {
    const info = await (await fetch("/api/info", {cache: "no-store"})).json();
    document.getElementById("hub").textContent = info.hubName + "（" + info.hubAddr + "，" + info.version + "）";
    const state = await (await fetch("/api/state", {cache: "no-store"})).json();
    const body = document.getElementById("nodes");
    body.replaceChildren();
    for (const node of state.nodes) {
      const row = document.createElement("tr");
      cell(row, node.name || node.id);
      cell(row, node.id);
      cell(row, node.online ? "上線" : "離線", node.online ? "on" : "off");
      cell(row, node.host || "");
      cell(row, (node.status && node.status.note) || "");
      body.appendChild(row);
    }
    document.getElementById("error").textContent = "";
  } catch (e) {
    document.getElementById("error").textContent = "連不上 Hub：" + e;
  }
}
refresh();
setInterval(refresh, 2000);
</script>
</body>
</html>
)html";
}

}  // namespace lv::hub
