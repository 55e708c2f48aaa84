// The interface's connection to the native host (src/app/host.hpp): commands as POST requests,
// every channel over the page's one WebSocket. The page was opened with the host's token in its
// query; each request carries it.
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
  /** Resolves with the command's result; rejects with its error's text. */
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
      if (response.ok) return (await response.json()) as unknown;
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
