"use strict";
(function () {
  // Once the size has settled after a resize, and as the page goes away. A hidden page is passed
  // over on resize: a minimized window's frame is not its own.
  function reportWindow(socket) {
    var timer = null;
    function send() {
      if (socket.readyState !== WebSocket.OPEN) return;
      var fullscreen = document.fullscreenElement != null ||
        window.matchMedia("(display-mode: fullscreen)").matches;
      var width = Math.round(window.outerWidth);
      var height = Math.round(window.outerHeight);
      socket.send(JSON.stringify({window: {
        width: width, height: height, x: Math.round(window.screenX), y: Math.round(window.screenY),
        maximized: !fullscreen && width === screen.availWidth && height === screen.availHeight,
        fullscreen: fullscreen
      }}));
    }
    function onResize() {
      clearTimeout(timer);
      timer = setTimeout(function () {
        timer = null;
        if (!document.hidden) send();
      }, 500);
    }
    function onPageHide() {
      clearTimeout(timer);
      send();
    }
    window.addEventListener("resize", onResize);
    window.addEventListener("pagehide", onPageHide);
    socket.addEventListener("close", function () {
      clearTimeout(timer);
      window.removeEventListener("resize", onResize);
      window.removeEventListener("pagehide", onPageHide);
    });
  }

  function connect(reports) {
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
          if (reports) reportWindow(socket);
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
  window.tovanaHost = {connect: function () { return connect(false); }};
  // The page's own connection makes the interface's first call, subscribe, which answers once
  // start-up is complete; until then the page says it is starting.
  var status = document.getElementById("status");
  function show(text) { if (status) status.textContent = text; }
  show("Starting…");
  connect(true).then(function (host) {
    return host.invoke("subscribe", {onCanvas: host.channel(), onJob: host.channel(),
                                     onProject: host.channel()});
  }).then(function () { show("Ready"); },
          function (error) { show("Tovana could not start: " + error); });
})();
