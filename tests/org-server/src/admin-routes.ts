// The console's administration calls over the shared model: a small table of
// method, path pattern and handler per page family, the control commands that
// seed the model from tests, and the answer written to the response.
import type { IncomingMessage, ServerResponse } from "node:http";

import { type AccountRecord, AdminModel, failReply, type Json, type MembershipRecord, type Reply, totpValid } from "./admin-model.js";
import { deviceControl, deviceRoutes } from "./admin-devices.js";
import { memberControl, memberRoutes } from "./admin-members.js";
import { integrationControl, integrationRoutes } from "./admin-integrations.js";
import { securityControl, securityRoutes } from "./admin-security.js";
import { settingsControl, settingsFields, settingsRoutes } from "./admin-settings.js";

export interface Caller {
  account: AccountRecord;
  membership: MembershipRecord;
  organizationId: string;
  token: string;
}

export interface Context {
  req: IncomingMessage;
  body: Json;
  query: URLSearchParams;
  params: string[];
  model: AdminModel;
}

export interface Route {
  method: string;
  path: RegExp;
  // public routes run without a signed-in caller
  public?: boolean;
  run(ctx: Context, who: Caller): Reply;
}

export type PublicRun = (ctx: Context) => Reply;

// A route that needs a signed-in member.
export function route(method: string, path: RegExp, run: (ctx: Context, who: Caller) => Reply): Route {
  return { method, path, run };
}

// A route anyone may call (the public data page, the invitation preview, downloads).
export function publicRoute(method: string, path: RegExp, run: PublicRun): Route {
  return { method, path, public: true, run: (ctx) => run(ctx) };
}

// A refusal for lack of a permission; undefined when the member has it.
export function refuseUnless(ctx: Context, who: Caller, ...permissions: string[]): Reply | undefined {
  return permissions.some((p) => ctx.model.can(who.account, who.organizationId, p)) ? undefined : failReply(403, "forbidden");
}

export class AdminRoutes {
  private readonly routes: Route[];

  constructor(readonly model: AdminModel) {
    this.routes = [...securityRoutes(), ...memberRoutes(), ...deviceRoutes(), ...settingsRoutes(), ...integrationRoutes()];
  }

  // Answers one call; false when no administration route has that method and path.
  serve(req: IncomingMessage, res: ServerResponse, path: string, query: URLSearchParams, body: Json, unreadable: boolean): boolean {
    const method = req.method ?? "GET";
    for (const r of this.routes) {
      if (r.method !== method) continue;
      const m = r.path.exec(path);
      if (!m) continue;
      const ctx: Context = { req, body, query, params: m.slice(1).map((p) => decodeURIComponent(p)), model: this.model };
      let reply: Reply;
      if (unreadable) {
        reply = failReply(400, "bad_request");
      } else if (r.public) {
        reply = r.run(ctx, undefined as unknown as Caller);
      } else {
        const who = this.caller(req);
        reply = who ? r.run(ctx, who) : failReply(401, "unauthenticated");
      }
      write(res, reply);
      return true;
    }
    return false;
  }

  private caller(req: IncomingMessage): Caller | undefined {
    const found = this.model.directory.caller(req);
    if (!found) return undefined;
    const membership = found.account.memberships.find((m) => m.organizationId === found.organizationId);
    if (!membership) return undefined;
    return { ...found, membership };
  }

  reset(): void {
    this.model.reset();
  }

  // What GET /orgs/current adds for the devices and settings pages.
  orgFields(organizationId: string): Json {
    return { unattendedUpdates: this.model.settings(organizationId).unattendedUpdates, ...settingsFields(this.model, organizationId) };
  }

  totpOn(userId: string): boolean {
    return this.model.totpSecrets.has(userId);
  }

  totpValid(userId: string, code: string): boolean {
    const secret = this.model.totpSecrets.get(userId);
    return secret !== undefined && totpValid(secret, code);
  }

  control(command: string, body: Json): unknown {
    return (
      securityControl(this.model, command, body) ??
      memberControl(this.model, command, body) ??
      deviceControl(this.model, command, body) ??
      settingsControl(this.model, command, body) ??
      integrationControl(this.model, command, body)
    );
  }
}

function write(res: ServerResponse, reply: Reply): void {
  if (reply.raw !== undefined) {
    res.writeHead(reply.status, { "content-length": String(reply.raw.length), ...reply.headers });
    res.end(reply.raw);
    return;
  }
  if (reply.body === undefined) {
    res.writeHead(reply.status, reply.headers ?? {}).end();
    return;
  }
  const text = JSON.stringify(reply.body);
  res.writeHead(reply.status, {
    "content-type": "application/json; charset=utf-8",
    "content-length": String(Buffer.byteLength(text)),
    ...reply.headers,
  });
  res.end(text);
}
