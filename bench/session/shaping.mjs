// The shaped links of shaped_link.mjs, all inside the bench's own network namespace (rtc/netns.sh)
// and all gone with it. Each sender runs in a cgroup of its own; iptables marks the UDP it sends
// by that cgroup (a mark, and a DSCP class that the tc filters go by), and per sender:
// - loss: iptables statistic drops that share of its packets;
// - a router's queue: lo's ingress sends its packets to an IFB device of its own whose HTB class
//   has the link's rate and a byte-limited FIFO (the packets no longer belong to the sending
//   socket, as on a router);
// - a queue on the sending machine: an HTB class on lo's egress with the link's rate (the packets
//   still count against the sending socket's buffer, as with a saturated uplink);
// - delay: every UDP packet, either way, waits in our delaying queue (NFQUEUE, delay_queue.cpp),
//   as this kernel has no netem.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { mkdirSync, rmdirSync, writeFileSync, readFileSync, existsSync, chmodSync } from 'node:fs';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { tmpdir } from 'node:os';

const CGROUP_ROOT = '/sys/fs/cgroup/unified';
const run = (cmd, args) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8' });
const tc = (...a) => run('tc', a);
const ipt = (...a) => run('iptables', a);

export class Shaping {
  // senders: names, each given mark 1, 2, ... in order.
  constructor(senders, { delayQueue }) {
    if (process.env.VQ_IN_NETNS !== '1') throw new Error('the shaped link changes the network: run it inside rtc/netns.sh');
    if (!existsSync(CGROUP_ROOT)) throw new Error(`no cgroup2 hierarchy at ${CGROUP_ROOT}`);
    this.delayQueue = delayQueue;
    this.base = path.join(CGROUP_ROOT, `vq-shaped-${process.pid}`);
    mkdirSync(this.base);
    this.senders = new Map(senders.map((name, i) => [name, { mark: i + 1, cgroup: path.join(this.base, name) }]));
    for (const s of this.senders.values()) {
      mkdirSync(s.cgroup);
      for (const rule of senderRules(s)) ipt('-t', 'mangle', '-A', ...rule);
    }
    this.wrappers = mkdirSyncTemp();
    this.delayer = null;
    this.conditionRules = [];
  }

  // A program that puts itself into the sender's cgroup and then runs `binary` with its arguments:
  // every socket it and its children make is marked.
  wrapper(name, binary) {
    const s = this.senders.get(name);
    const file = path.join(this.wrappers, `${name}.sh`);
    writeFileSync(file, `#!/bin/sh\necho $$ > ${s.cgroup}/cgroup.procs\nexec ${binary} "$@"\n`);
    chmodSync(file, 0o755);
    return file;
  }

  // Applies a condition: { rateBps, queue: 'router' | 'local', queueMs, lossPct, delayMs }. Any
  // earlier condition goes first.
  async apply(c) {
    await this.clear();
    if (c.delayMs) {
      const proc = spawn(this.delayQueue, ['7', String(c.delayMs)], { stdio: ['ignore', 'pipe', 'inherit'] });
      await new Promise((resolve, reject) => {
        proc.once('exit', (code) => reject(new Error(`the delaying queue ended (${code})`)));
        createInterface({ input: proc.stdout }).once('line', (l) => (l === 'ready' ? resolve() : reject(new Error(l))));
      });
      this.delayer = proc;
      this.rule('filter', '-A', 'OUTPUT', '-p', 'udp', '-j', 'NFQUEUE', '--queue-num', '7', '--queue-bypass');
    }
    for (const s of this.senders.values()) {
      if (c.lossPct) this.rule('filter', '-I', 'OUTPUT', '-m', 'mark', '--mark', String(s.mark), '-m', 'statistic', '--mode', 'random', '--probability', String(c.lossPct / 100), '-j', 'DROP');
    }
    if (c.rateBps) this.setRate(c);
    this.condition = c;
  }

  // A new rate on the present queues (the drop of the rate mid-run).
  setRate(c) {
    const limit = Math.max(3000, Math.round((c.rateBps / 8) * ((c.queueMs || 100) / 1000)));
    const rate = `${Math.round(c.rateBps / 1000)}kbit`;
    if (c.queue === 'local') {
      if (!this.localRoot) {
        tc('qdisc', 'add', 'dev', 'lo', 'root', 'handle', '1:', 'htb', 'default', '99');
        tc('class', 'add', 'dev', 'lo', 'parent', '1:', 'classid', '1:99', 'htb', 'rate', '10gbit');
        this.localRoot = true;
      }
      for (const s of this.senders.values()) {
        const verb = s.local ? 'change' : 'add';
        tc('class', verb, 'dev', 'lo', 'parent', '1:', 'classid', `1:${s.mark}`, 'htb', 'rate', rate, 'burst', '15k');
        if (!s.local) {
          tc('qdisc', 'add', 'dev', 'lo', 'parent', `1:${s.mark}`, 'bfifo', 'limit', String(limit));
          tc('filter', 'add', 'dev', 'lo', 'parent', '1:', 'protocol', 'ip', 'prio', '1', 'u32', ...matchSender(s), 'flowid', `1:${s.mark}`);
          s.local = true;
        }
      }
      return;
    }
    if (!this.ingress) {
      tc('qdisc', 'add', 'dev', 'lo', 'handle', 'ffff:', 'ingress');
      this.ingress = true;
    }
    for (const s of this.senders.values()) {
      const dev = `vqifb${s.mark}`;
      if (!s.ifb) {
        run('ip', ['link', 'add', dev, 'type', 'ifb']);
        run('ip', ['link', 'set', dev, 'up']);
        tc('qdisc', 'add', 'dev', dev, 'root', 'handle', '1:', 'htb', 'default', '1');
        tc('class', 'add', 'dev', dev, 'parent', '1:', 'classid', '1:1', 'htb', 'rate', rate, 'burst', '15k');
        tc('qdisc', 'add', 'dev', dev, 'parent', '1:1', 'handle', '10:', 'bfifo', 'limit', String(limit));
        tc('filter', 'add', 'dev', 'lo', 'parent', 'ffff:', 'protocol', 'ip', 'prio', String(s.mark), 'u32', ...matchSender(s),
          'action', 'mirred', 'egress', 'redirect', 'dev', dev);
        s.ifb = dev;
      } else {
        tc('class', 'change', 'dev', dev, 'parent', '1:', 'classid', '1:1', 'htb', 'rate', rate, 'burst', '15k');
        tc('qdisc', 'change', 'dev', dev, 'parent', '1:1', 'handle', '10:', 'bfifo', 'limit', String(limit));
      }
    }
  }

  rule(table, ...spec) {
    ipt('-t', table, ...spec);
    const del = spec.slice();
    del[0] = '-D';
    this.conditionRules.push([table, del]);
  }

  // Bytes each sender's marked UDP carried so far (counted before loss and queues).
  bytesSent() {
    const out = {};
    const text = ipt('-t', 'mangle', '-L', 'OUTPUT', '-v', '-x', '-n');
    for (const [name, s] of this.senders) {
      const line = text.split('\n').find((l) => new RegExp(`MARK set 0x${s.mark.toString(16)}\\b`).test(l));
      out[name] = line ? Number(line.trim().split(/\s+/)[1]) : 0;
    }
    return out;
  }

  // Packets each sender's queue dropped (router or local), when present.
  queueDrops() {
    const out = {};
    for (const [name, s] of this.senders) {
      try {
        const text = s.ifb ? tc('-s', 'qdisc', 'show', 'dev', s.ifb) : s.local ? tc('-s', 'class', 'show', 'dev', 'lo', 'classid', `1:${s.mark}`) : '';
        const m = text.match(/dropped (\d+)/);
        out[name] = m ? Number(m[1]) : 0;
      } catch {
        out[name] = null;
      }
    }
    return out;
  }

  // Bytes each sender's router queue holds now (null without one); read without blocking.
  async queueBacklogs() {
    const out = {};
    await Promise.all([...this.senders].map(([name, s]) => new Promise((resolve) => {
      if (!s.ifb) {
        out[name] = null;
        resolve();
        return;
      }
      execFile('tc', ['-s', 'qdisc', 'show', 'dev', s.ifb, 'parent', '1:1'], { encoding: 'utf8' }, (e, text) => {
        const m = !e && text.match(/backlog (\d+)b/);
        out[name] = m ? Number(m[1]) : null;
        resolve();
      });
    })));
    return out;
  }

  async clear() {
    for (const [table, spec] of this.conditionRules.splice(0)) {
      try { ipt('-t', table, ...spec); } catch { /* gone already */ }
    }
    if (this.delayer) {
      const gone = new Promise((r) => this.delayer.once('exit', r));
      this.delayer.kill('SIGTERM');
      await gone;
      this.delayer = null;
    }
    if (this.ingress) {
      try { tc('qdisc', 'del', 'dev', 'lo', 'ingress'); } catch { /* gone */ }
      this.ingress = false;
    }
    if (this.localRoot) {
      try { tc('qdisc', 'del', 'dev', 'lo', 'root'); } catch { /* gone */ }
      this.localRoot = false;
    }
    for (const s of this.senders.values()) {
      if (s.ifb) {
        try { run('ip', ['link', 'del', s.ifb]); } catch { /* gone */ }
        s.ifb = null;
      }
      s.local = false;
    }
    this.condition = null;
  }

  // Everything off; the cgroups go once their processes have ended.
  async close() {
    await this.clear();
    for (const s of this.senders.values()) {
      for (const rule of senderRules(s)) {
        try { ipt('-t', 'mangle', '-D', ...rule); } catch { /* gone */ }
      }
    }
    for (let i = 0; i < 20; i++) {
      let left = 0;
      for (const s of this.senders.values()) {
        if (!existsSync(s.cgroup)) continue;
        const procs = readFileSync(path.join(s.cgroup, 'cgroup.procs'), 'utf8').trim();
        if (procs) { left++; continue; }
        try { rmdirSync(s.cgroup); } catch { left++; }
      }
      if (!left) break;
      await new Promise((r) => setTimeout(r, 250));
    }
    try { rmdirSync(this.base); } catch (e) { console.error(`cgroup ${this.base} left: ${e.message}`); }
    try { execFileSync('rm', ['-rf', this.wrappers]); } catch { /* gone */ }
  }
}

// The mangle rules of a sender: its UDP gets its mark (loss rules and the byte count go by it) and
// the DSCP class of its mark (CS1, CS2, ...), which the tc filters go by: this kernel's u32 has no
// mark key and takes a `match mark` for a match of every packet, so that every sender's packets,
// and everything else on lo, went into the first sender's queue.
function senderRules(s) {
  const cgroup = ['OUTPUT', '-p', 'udp', '-m', 'cgroup', '--path', path.relative(CGROUP_ROOT, s.cgroup)];
  return [[...cgroup, '-j', 'MARK', '--set-mark', String(s.mark)], [...cgroup, '-j', 'DSCP', '--set-dscp', String(s.mark * 8)]];
}

// A u32 selector of a sender's packets: the TOS byte holding its DSCP class.
function matchSender(s) {
  return ['match', 'ip', 'tos', `0x${(s.mark * 32).toString(16)}`, '0xfc'];
}

function mkdirSyncTemp() {
  const dir = path.join(tmpdir(), `vq-shaped-${process.pid}`);
  mkdirSync(dir, { recursive: true });
  return dir;
}
