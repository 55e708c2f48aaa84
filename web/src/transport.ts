// The interface's connection to the native host (src/app/host/host.hpp): commands as POST requests,
// every channel over the page's one WebSocket. The page was opened with the host's token in its
// query; each request carries it. The WebSocket also reports the window's frame to the host,
// which keeps it for the next start: a browser window cannot be asked for it from outside.
//
//   const transport = await connect();
//   const commands = makeCommands(transport.invoke);          // the bindings' command object
//   const onJob = transport.channel<Job>((job) => show(job));  // hand it to a command

import type { Channel, Invoke } from "./bindings";

/** A channel of this page; it travels in a call's arguments as {"channel": id}. */
export class HostChannel<TSend> implements Channel<TSend> {
  readonly id: number;
  onmessage: (message: TSend) => void;

  constructor(id: number, onmessage: (message: TSend) => void) {
    this.id = id;
    this.onmessage = onmessage;
  }

  toJSON(): { channel: number } {
    return { channel: this.id };
  }
}

export interface Transport {
  /** Resolves with the command's result (JSON, or a Uint8Array for a binary one); rejects with its
   * error's text. */
  readonly invoke: Invoke;
  /** A new channel whose messages go to `onmessage`. */
  channel<TSend>(onmessage?: (message: TSend) => void): HostChannel<TSend>;
  /** Closes the WebSocket; the page's channels receive nothing more. */
  close(): void;
}

type Frame = { page: string } | { channel: number; message: unknown };

/** Opens the page's WebSocket and resolves once the host has named the page. */
export function connect(where: Location = window.location): Promise<Transport> {
  const token = new URLSearchParams(where.search).get("token") ?? "";
  const query = `?token=${encodeURIComponent(token)}`;
  const channels = new Map<number, HostChannel<unknown>>();
  let nextId = 1;
  const scheme = where.protocol === "https:" ? "wss:" : "ws:";
  const socket = new WebSocket(`${scheme}//${where.host}/channels${query}`);

  return new Promise<Transport>((resolve, reject) => {
    let page: string | null = null;
    socket.onerror = () => {
      if (page === null) reject("the host refused the connection");
    };
    socket.onclose = () => {
      if (page === null) reject("the host closed the connection");
    };
    socket.onmessage = (event: MessageEvent<string>) => {
      const frame = JSON.parse(event.data) as Frame;
      if ("page" in frame) {
        if (page !== null) return;
        page = frame.page;
        reportWindow(socket);
        resolve(makeTransport(page));
        return;
      }
      channels.get(frame.channel)?.onmessage(frame.message);
    };
  });

  function makeTransport(page: string): Transport {
    const invoke: Invoke = async (command, args) => {
      const response = await fetch(`/invoke/${encodeURIComponent(command)}`, {
        method: "POST",
        headers: {
          "Content-Type": "application/json",
          "X-Tovana-Token": token,
          "X-Tovana-Page": page,
        },
        body: JSON.stringify(args ?? {}),
      });
      if (response.ok) {
        // Images and packets come as they are and reach the caller as a byte array.
        const type = response.headers.get("Content-Type") ?? "";
        if (type.split(";")[0].trim() === "application/octet-stream") {
          return new Uint8Array(await response.arrayBuffer());
        }
        return (await response.json()) as unknown;
      }
      // The bindings' error type is the error's text itself.
      throw await response.text();
    };
    return {
      invoke,
      channel<TSend>(onmessage: (message: TSend) => void = () => {}): HostChannel<TSend> {
        const channel = new HostChannel<TSend>(nextId++, onmessage);
        channels.set(channel.id, channel as HostChannel<unknown>);
        return channel;
      },
      close: () => socket.close(),
    };
  }
}

/** How long the window's size must hold still after a resize before it is reported. */
const kReportDelayMs = 500;

/**
 * Reports the window's frame on `socket` once its size has settled after a resize, and as the
 * page goes away, until the socket closes. A hidden page is passed over on resize: a minimized
 * window's frame is not its own.
 */
function reportWindow(socket: WebSocket): void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const send = () => {
    if (socket.readyState !== WebSocket.OPEN) return;
    const fullscreen =
      document.fullscreenElement !== null || window.matchMedia("(display-mode: fullscreen)").matches;
    const width = Math.round(window.outerWidth);
    const height = Math.round(window.outerHeight);
    const maximized =
      !fullscreen && width === window.screen.availWidth && height === window.screen.availHeight;
    socket.send(
      JSON.stringify({
        window: {
          width,
          height,
          x: Math.round(window.screenX),
          y: Math.round(window.screenY),
          maximized,
          fullscreen,
        },
      }),
    );
  };
  const onResize = () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      timer = undefined;
      if (!document.hidden) send();
    }, kReportDelayMs);
  };
  const onPageHide = () => {
    clearTimeout(timer);
    send();
  };
  window.addEventListener("resize", onResize);
  window.addEventListener("pagehide", onPageHide);
  socket.addEventListener("close", () => {
    clearTimeout(timer);
    window.removeEventListener("resize", onResize);
    window.removeEventListener("pagehide", onPageHide);
  });
}
