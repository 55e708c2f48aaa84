/*
 * Serves the built-in page as two compiled-in assets: an index page and a host script. The index
 * reads the token from its own query and adds a script tag for /host.js that carries it. The host
 * script defines tovanaHost.connect, which opens a WebSocket to /channels with the token. The
 * first frame names the page, and only then does the promise resolve to an object whose invoke
 * posts JSON to /invoke/<command> with token and page headers. Later frames are routed by channel
 * id to the channels made by channel(), whose JSON form is just that id.
 */
#include "app/builtin_page.hpp"

namespace tovana::app {
namespace {

// The page loads its script with the token it was opened with: the host serves nothing without it.
constexpr std::string_view kIndex = R"html(<!doctype html>
<html lang="en-US">
<head>
<meta charset="utf-8">
<title>Tovana</title>
</head>
<body>
<p id="status">Connecting…</p>
<script>
(function () {
  var token = new URLSearchParams(location.search).get("token") || "";
  var script = document.createElement("script");
  script.src = "/host.js?token=" + encodeURIComponent(token);
  document.head.appendChild(script);
})();
</script>
</body>
</html>
)html";

// A socket error rejects only before the first frame, because after that the promise has settled.
// A failed invoke throws the response body as text.
constexpr std::string_view kHostScript = R"js("use strict";
(function () {
  function connect() {
    var token = new URLSearchParams(location.search).get("token") || "";
    var channels = new Map();
    var nextId = 1;
    var socket = new WebSocket("ws://" + location.host + "/channels?token=" + encodeURIComponent(token));
    return new Promise(function (resolve, reject) {
      var page = null;
      socket.onerror = function () { if (page === null) reject("the host refused the connection"); };
      socket.onmessage = function (event) {
        var frame = JSON.parse(event.data);
        if (page === null) {
          page = frame.page;
          resolve({
            invoke: function (command, args) {
              return fetch("/invoke/" + encodeURIComponent(command), {
                method: "POST",
                headers: {"Content-Type": "application/json", "X-Tovana-Token": token, "X-Tovana-Page": page},
                body: JSON.stringify(args || {})
              }).then(function (res) {
                if (res.ok) return res.json();
                return res.text().then(function (text) { throw text; });
              });
            },
            channel: function (onmessage) {
              var channel = {id: nextId++, onmessage: onmessage || function () {}};
              channel.toJSON = function () { return {channel: channel.id}; };
              channels.set(channel.id, channel);
              return channel;
            },
            close: function () { socket.close(); }
          });
          return;
        }
        var channel = channels.get(frame.channel);
        if (channel) channel.onmessage(frame.message);
      };
    });
  }
  window.tovanaHost = {connect: connect};
  var status = document.getElementById("status");
  if (status) status.textContent = "Ready";
})();
)js";

}  // namespace

AssetTable builtin_page() {
  return AssetTable({Asset("/index.html", kIndex), Asset("/host.js", kHostScript)});
}

}  // namespace tovana::app
