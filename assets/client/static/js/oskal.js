// The inspector page: the tunnels, the recorded exchanges (newest first, live over a websocket) and the
// selected exchange in full. Every captured value is put into the page as text, never as markup.
(function () {
  "use strict";

  var data = window.inspectorData || { Txns: [], UiState: { Tunnels: [] } };
  var txns = (data.Txns || []).slice();
  var selected = null;

  function el(tag, attrs, text) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { node.setAttribute(k, attrs[k]); });
    if (text !== undefined && text !== null) { node.textContent = String(text); }
    return node;
  }

  function clear(node) { while (node.firstChild) { node.removeChild(node.firstChild); } }

  function bytesOf(b64) {
    var bin = atob(b64 || "");
    var out = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) { out[i] = bin.charCodeAt(i); }
    return out;
  }

  function textOf(b64) { return new TextDecoder("utf-8").decode(bytesOf(b64)); }

  function statusClass(status) { return status ? "status s" + status.charAt(0) : "status"; }

  function duration(ns) {
    var ms = ns / 1e6;
    return ms > 1000 ? (ms / 1000).toFixed(2) + "s" : ms.toFixed(2) + "ms";
  }

  function relative(seconds) {
    var diff = Math.round(Date.now() / 1000 - seconds);
    if (diff < 60) { return diff + " seconds ago"; }
    if (diff < 3600) { return Math.round(diff / 60) + " minutes ago"; }
    if (diff < 86400) { return Math.round(diff / 3600) + " hours ago"; }
    return Math.round(diff / 86400) + " days ago";
  }

  function clientHost(addr) {
    addr = addr || "";
    if (addr.charAt(0) === "[") { return addr.slice(1, addr.indexOf("]")); }
    var colon = addr.lastIndexOf(":");
    return colon < 0 ? addr : addr.slice(0, colon);
  }

  function kvTable(title, table) {
    var box = el("div");
    box.appendChild(el("h4", {}, title));
    var t = el("table", { "class": "kv" });
    Object.keys(table || {}).forEach(function (k) {
      (table[k] || []).forEach(function (v) {
        var row = el("tr");
        row.appendChild(el("th", {}, k));
        row.appendChild(el("td", {}, v));
        t.appendChild(row);
      });
    });
    box.appendChild(t);
    return box;
  }

  function prettyXml(text) {
    var doc = new DOMParser().parseFromString(text, "application/xml");
    if (doc.getElementsByTagName("parsererror").length) { return text; }
    var out = [];
    (function walk(node, depth) {
      var pad = new Array(depth + 1).join("  ");
      if (node.nodeType === 3) {
        var t = node.nodeValue.trim();
        if (t) { out.push(pad + t); }
        return;
      }
      if (node.nodeType !== 1) { return; }
      var attrs = Array.prototype.map.call(node.attributes, function (a) {
        return " " + a.name + "=\"" + a.value + "\"";
      }).join("");
      if (!node.childNodes.length) { out.push(pad + "<" + node.nodeName + attrs + "/>"); return; }
      out.push(pad + "<" + node.nodeName + attrs + ">");
      Array.prototype.forEach.call(node.childNodes, function (c) { walk(c, depth + 1); });
      out.push(pad + "</" + node.nodeName + ">");
    })(doc.documentElement, 0);
    return out.join("\n");
  }

  function bodyView(body, binary) {
    var box = el("div");
    box.appendChild(el("h4", {}, "Body (" + body.Length + " bytes" + (body.ContentType ? ", " + body.ContentType : "") + ")"));
    if (body.Length === 0) { return box; }
    if (binary) { box.appendChild(el("p", {}, "binary body")); return box; }
    var text = textOf(body.Text);
    var pre = el("pre", { "class": "body lang-" + (body.ContentType || "plain").replace(/[^a-z0-9]+/gi, "-") });
    if (body.Error === "") {
      if (body.ContentType === "application/json") {
        try { text = JSON.stringify(JSON.parse(text), null, 2); } catch (e) { /* shown as it came */ }
      } else if (body.ContentType === "application/xml" || body.ContentType === "text/xml") {
        text = prettyXml(text);
      }
    }
    if (body.ErrorOffset > -1) {
      var raw = bytesOf(body.Text);
      var before = new TextDecoder().decode(raw.slice(0, body.ErrorOffset));
      var after = new TextDecoder().decode(raw.slice(body.ErrorOffset));
      pre.appendChild(document.createTextNode(before));
      pre.appendChild(el("mark", { "class": "error" }, after.slice(0, 1) || " "));
      pre.appendChild(document.createTextNode(after.slice(1)));
    } else {
      pre.textContent = text;
    }
    box.appendChild(pre);
    if (body.Error) { box.appendChild(el("p", { "class": "error-text" }, body.Error)); }
    if (body.ContentType === "application/x-www-form-urlencoded" && body.Form) {
      box.appendChild(kvTable("Form", body.Form));
    }
    return box;
  }

  function hexDump(bytes) {
    var lines = [];
    for (var i = 0; i < bytes.length; i += 8) {
      var chunk = Array.prototype.slice.call(bytes, i, i + 8);
      var hex = chunk.map(function (b) { return ("0" + b.toString(16)).slice(-2); }).join(" ");
      var chars = chunk.map(function (b) { return b >= 32 && b < 127 ? String.fromCharCode(b) : "."; }).join("");
      lines.push(("0000000" + i.toString(16)).slice(-8) + "  " + (hex + "                        ").slice(0, 24) + " " + chars);
    }
    return lines.join("\n");
  }

  function rawView(raw, binary) {
    var box = el("div");
    box.appendChild(el("h4", {}, "Raw"));
    if (!binary) { box.appendChild(el("pre", { "class": "raw" }, textOf(raw))); }
    box.appendChild(el("pre", { "class": "hex" }, hexDump(bytesOf(raw))));
    return box;
  }

  function side(node, title, part, extra) {
    clear(node);
    node.appendChild(el("h3", {}, title));
    (extra || []).forEach(function (e) { node.appendChild(e); });
    node.appendChild(kvTable("Headers", part.Header));
    node.appendChild(bodyView(part.Body, part.Binary));
    node.appendChild(rawView(part.Raw, part.Binary));
  }

  function showDetail(txn) {
    selected = txn;
    document.getElementById("detail-pane").hidden = false;
    document.getElementById("method-path").textContent = txn.Req.MethodPath;
    var status = document.getElementById("status");
    status.textContent = txn.Resp.Status;
    status.className = statusClass(txn.Resp.Status);
    document.getElementById("duration").textContent = duration(txn.Duration);
    document.getElementById("start").textContent =
      new Date(txn.Start * 1000).toLocaleString() + " (" + relative(txn.Start) + ")";
    document.getElementById("client").textContent = clientHost(txn.ConnCtx.ClientAddr);
    side(document.getElementById("req"), "Request", txn.Req, [kvTable("Query", txn.Req.Params)]);
    side(document.getElementById("resp"), "Response", txn.Resp);
    renderList();
  }

  function renderList() {
    var body = document.querySelector("#txns tbody");
    clear(body);
    txns.forEach(function (txn) {
      var row = el("tr", { "data-id": txn.Id });
      if (selected && selected.Id === txn.Id) { row.className = "selected"; }
      row.appendChild(el("td", { "class": "method-path" }, txn.Req.MethodPath));
      row.appendChild(el("td", { "class": statusClass(txn.Resp.Status) }, txn.Resp.Status));
      row.appendChild(el("td", { "class": "duration" }, duration(txn.Duration)));
      row.addEventListener("click", function () { showDetail(txn); });
      body.appendChild(row);
    });
  }

  function renderTunnels() {
    var nav = document.getElementById("tunnels");
    clear(nav);
    ((data.UiState || {}).Tunnels || []).forEach(function (t) {
      var a = el("a", { "href": t.PublicUrl, "target": "_blank", "rel": "noopener" }, t.PublicUrl);
      nav.appendChild(a);
    });
  }

  document.getElementById("replay").addEventListener("click", function () {
    if (!selected) { return; }
    fetch("/http/in/replay", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: "txnid=" + encodeURIComponent(selected.Id)
    });
  });

  if (window.WebSocket) {
    var ws = new WebSocket("ws://" + location.host + "/_ws");
    ws.onmessage = function (message) {
      var txn;
      try { txn = JSON.parse(message.data); } catch (e) { return; }
      txns.unshift(txn);
      renderList();
    };
  }

  renderTunnels();
  renderList();
})();
