#!/usr/bin/env python3
"""Generates the C++ message types and codecs of the schema under proto/.

For every .proto file it writes <out>/vq-proto/<path>.hpp and <out>/<path>.cpp with:
  - one enum class per enumeration, with enum_from_number and a name table;
  - one struct per message (a member per field, a std::variant per oneof with
    accessors), comparable with ==;
  - merge_<message>, merge_<message>_field, <message>_encoded_len, write_<message>,
    and a MessageTraits specialization that encode_message/decode_message use.

Encoding writes fields in ascending number; a oneof is written at the place of
its lowest member number. Scalars at their default value are not written;
present message fields, every repeated element and a set oneof member always are.

Only the part of the proto3 language that the schema uses is understood:
package, import, enum, message, oneof, repeated, optional (scalars only: the member is a
std::optional and is written whenever it is present, default value included), and the scalar
types below.
"""

import argparse
import os
import re
import sys

SCALARS = {
    # proto type: (C++ type, merge function)
    "string": ("std::string", "merge_string"),
    "bytes": ("::vq::proto::Bytes", "merge_bytes"),
    "bool": ("bool", "merge_bool"),
    "uint32": ("std::uint32_t", "merge_uint32"),
    "uint64": ("std::uint64_t", "merge_uint64"),
    "int64": ("std::int64_t", "merge_int64"),
    "sint32": ("std::int32_t", "merge_sint32"),
    "int32": ("std::int32_t", "merge_int32"),
}

CPP_KEYWORDS = {"bool", "char", "class", "default", "delete", "new", "operator", "private",
                "public", "register", "short", "signed", "struct", "template", "this",
                "union", "unsigned", "virtual", "void", "volatile", "int", "long", "float",
                "double", "namespace", "switch", "case", "return", "const", "static"}


class ProtoError(Exception):
    pass


def tokenize(text, path):
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    tokens = re.findall(r'"[^"]*"|[A-Za-z_][A-Za-z0-9_.]*|\d+|[{};=]|\S', text)
    return tokens


class Field:
    def __init__(self, name, type_name, number, repeated=False, oneof=None, optional=False):
        self.optional = optional
        self.name = name
        self.type_name = type_name
        self.number = number
        self.repeated = repeated
        self.oneof = oneof
        self.kind = None      # "scalar", "enum", "message"
        self.target = None    # resolved Enum or Message


class Oneof:
    def __init__(self, name):
        self.name = name
        self.fields = []


class Message:
    def __init__(self, name, package, file):
        self.name = name
        self.package = package
        self.file = file
        self.members = []  # Field or Oneof, in declaration order

    @property
    def fields(self):
        out = []
        for m in self.members:
            if isinstance(m, Oneof):
                out.extend(m.fields)
            else:
                out.append(m)
        return out

    @property
    def full_name(self):
        return self.package + "." + self.name


class Enum:
    def __init__(self, name, package, file):
        self.name = name
        self.package = package
        self.file = file
        self.values = []

    @property
    def full_name(self):
        return self.package + "." + self.name


class ProtoFile:
    def __init__(self, path):
        self.path = path  # relative to the proto root
        self.package = None
        self.imports = []
        self.enums = []
        self.messages = []


def expect(tokens, i, value, path):
    if i >= len(tokens) or tokens[i] != value:
        got = tokens[i] if i < len(tokens) else "end of file"
        raise ProtoError(f"{path}: expected '{value}', got '{got}'")
    return i + 1


def parse_field(tokens, i, path, oneof=None):
    repeated = False
    optional = False
    if tokens[i] == "optional":
        if oneof is not None:
            raise ProtoError(f"{path}: optional field inside oneof")
        optional = True
        i += 1
    elif tokens[i] == "repeated":
        if oneof is not None:
            raise ProtoError(f"{path}: repeated field inside oneof")
        repeated = True
        i += 1
    type_name = tokens[i]
    name = tokens[i + 1]
    i = expect(tokens, i + 2, "=", path)
    number = int(tokens[i])
    i = expect(tokens, i + 1, ";", path)
    return Field(name, type_name, number, repeated, oneof, optional), i


def parse_file(root, rel):
    path = os.path.join(root, rel)
    with open(path, encoding="utf-8") as f:
        tokens = tokenize(f.read(), rel)
    pf = ProtoFile(rel)
    i = 0
    while i < len(tokens):
        t = tokens[i]
        if t == "syntax":
            i = expect(tokens, i + 1, "=", rel)
            if tokens[i] != '"proto3"':
                raise ProtoError(f"{rel}: only proto3 is understood")
            i = expect(tokens, i + 1, ";", rel)
        elif t == "package":
            pf.package = tokens[i + 1]
            i = expect(tokens, i + 2, ";", rel)
        elif t == "import":
            pf.imports.append(tokens[i + 1].strip('"'))
            i = expect(tokens, i + 2, ";", rel)
        elif t == "enum":
            e = Enum(tokens[i + 1], pf.package, pf)
            i = expect(tokens, i + 2, "{", rel)
            while tokens[i] != "}":
                vname = tokens[i]
                i = expect(tokens, i + 1, "=", rel)
                e.values.append((vname, int(tokens[i])))
                i = expect(tokens, i + 1, ";", rel)
            i += 1
            pf.enums.append(e)
        elif t == "message":
            m = Message(tokens[i + 1], pf.package, pf)
            i = expect(tokens, i + 2, "{", rel)
            while tokens[i] != "}":
                if tokens[i] == "oneof":
                    o = Oneof(tokens[i + 1])
                    i = expect(tokens, i + 2, "{", rel)
                    while tokens[i] != "}":
                        fld, i = parse_field(tokens, i, rel, o)
                        o.fields.append(fld)
                    i += 1
                    m.members.append(o)
                else:
                    fld, i = parse_field(tokens, i, rel)
                    m.members.append(fld)
            i += 1
            pf.messages.append(m)
        else:
            raise ProtoError(f"{rel}: unexpected '{t}'")
    if pf.package is None:
        raise ProtoError(f"{rel}: no package")
    return pf


def snake(name):
    s = re.sub(r"(?<=[a-z0-9])([A-Z])", r"_\1", name)
    s = re.sub(r"(?<=[A-Z])([A-Z][a-z])", r"_\1", s)
    return s.lower()


def camel(name):
    return "".join(p.capitalize() for p in name.split("_"))


def cpp_ns(package):
    return "::" + package.replace(".", "::")


def cpp_type(obj):
    return cpp_ns(obj.package) + "::" + obj.name


def resolve(files):
    by_name = {}
    for pf in files.values():
        for x in pf.enums + pf.messages:
            if x.full_name in by_name:
                raise ProtoError(f"{pf.path}: {x.full_name} defined twice")
            by_name[x.full_name] = x
    for pf in files.values():
        visible = {pf.path} | set(pf.imports)
        for m in pf.messages:
            numbers = set()
            names = set()
            for f in m.fields:
                if f.number in numbers or f.name in names:
                    raise ProtoError(f"{pf.path}: {m.name}: field {f.name} = {f.number} repeats")
                if not 1 <= f.number <= 536870911:
                    raise ProtoError(f"{pf.path}: {m.name}: bad number {f.number}")
                if f.name in CPP_KEYWORDS or (f.oneof and f.oneof.name in CPP_KEYWORDS):
                    raise ProtoError(f"{pf.path}: {m.name}.{f.name}: a C++ keyword cannot name a field")
                numbers.add(f.number)
                names.add(f.name)
                if f.type_name in SCALARS:
                    f.kind = "scalar"
                    continue
                if f.optional:
                    raise ProtoError(f"{pf.path}: {m.name}.{f.name}: optional is understood for scalars only")
                full = f.type_name if "." in f.type_name else pf.package + "." + f.type_name
                target = by_name.get(full)
                if target is None or target.file.path not in visible:
                    raise ProtoError(f"{pf.path}: {m.name}.{f.name}: unknown type {f.type_name}")
                f.target = target
                f.kind = "enum" if isinstance(target, Enum) else "message"
                if f.oneof is not None and f.kind == "enum":
                    raise ProtoError(f"{pf.path}: enum oneof members are not supported")


def member_type(f):
    if f.kind == "scalar":
        base = SCALARS[f.type_name][0]
    elif f.kind == "enum":
        base = "::vq::proto::OpenEnum<" + cpp_type(f.target) + ">"
    else:
        base = cpp_type(f.target)
    if f.oneof is not None:
        return base
    if f.repeated:
        return "std::vector<" + base + ">"
    if f.kind == "message" or f.optional:
        return "std::optional<" + base + ">"
    return base


def default_init(f):
    if f.optional:
        return ""
    if f.kind == "scalar" and f.type_name in ("bool",):
        return " = false"
    if f.kind == "scalar" and f.type_name in ("uint32", "uint64", "int64", "sint32", "int32"):
        return " = 0"
    return ""


def topo_messages(pf):
    local = {m.name: m for m in pf.messages}
    done, order = set(), []

    def visit(m, stack):
        if m.name in done:
            return
        if m.name in stack:
            raise ProtoError(f"{pf.path}: recursive message {m.name} is not supported")
        stack.add(m.name)
        for f in m.fields:
            if f.kind == "message" and f.target.file is pf:
                visit(local[f.target.name], stack)
        stack.discard(m.name)
        done.add(m.name)
        order.append(m)

    for m in pf.messages:
        visit(m, set())
    return order


def write_order(m):
    """Members in the order they go on the wire: by (lowest) field number."""
    def pos(member):
        if isinstance(member, Oneof):
            return min(f.number for f in member.fields)
        return member.number
    return sorted(m.members, key=pos)


def fn(m, what):
    return f"{cpp_ns(m.package)}::{what}"


def merge_fn_name(m):
    if not m.fields:
        return "::vq::proto::merge_empty_message"
    return fn(m, "merge_" + snake(m.name))


def header_path(rel):
    return "vq-proto/" + rel[:-len(".proto")] + ".hpp"


# ----------------------------------------------------------------------------
# Header

def gen_enum(e):
    snake_name = snake(e.name)
    out = [f"enum class {e.name} : std::int32_t {{"]
    for name, num in e.values:
        out.append(f"  {name} = {num},")
    out.append("};")
    out.append("")
    out.append(f"constexpr std::optional<{e.name}> {snake_name}_from_number(std::int32_t n) noexcept {{")
    out.append("  switch (n) {")
    seen = set()
    for name, num in e.values:
        if num in seen:
            continue
        seen.add(num)
        out.append(f"    case {num}: return {e.name}::{name};")
    out.append("    default: return std::nullopt;")
    out.append("  }")
    out.append("}")
    out.append("")
    out.append(f"constexpr std::string_view {snake_name}_name({e.name} v) noexcept {{")
    out.append("  switch (v) {")
    seen = set()
    for name, num in e.values:
        if num in seen:
            continue
        seen.add(num)
        out.append(f"    case {e.name}::{name}: return \"{name}\";")
    out.append("  }")
    out.append("  return {};")
    out.append("}")
    out.append("")
    return out


def gen_struct(m):
    out = [f"struct {m.name} {{"]
    for member in m.members:
        if isinstance(member, Oneof):
            o = member
            case_name = camel(o.name) + "Case"
            alt_name = camel(o.name)
            alts = ", ".join(["std::monostate"] + [member_type(f) for f in o.fields])
            out.append(f"  enum class {case_name} : std::uint32_t {{")
            out.append("    not_set = 0,")
            for f in o.fields:
                out.append(f"    {f.name} = {f.number},")
            out.append("  };")
            out.append(f"  using {alt_name} = std::variant<{alts}>;")
            out.append(f"  {alt_name} {o.name};")
            out.append("")
            out.append(f"  {case_name} {o.name}_case() const noexcept {{")
            out.append(f"    switch ({o.name}.index()) {{")
            for idx, f in enumerate(o.fields, start=1):
                out.append(f"      case {idx}: return {case_name}::{f.name};")
            out.append(f"      default: return {case_name}::not_set;")
            out.append("    }")
            out.append("  }")
            for idx, f in enumerate(o.fields, start=1):
                t = member_type(f)
                out.append(f"  const {t}* {f.name}() const noexcept {{ return std::get_if<{idx}>(&{o.name}); }}")
                out.append(f"  {t}* {f.name}() noexcept {{ return std::get_if<{idx}>(&{o.name}); }}")
                out.append(f"  {t}& set_{f.name}({t} v = {{}}) {{ return {o.name}.template emplace<{idx}>(std::move(v)); }}")
            out.append("")
        else:
            f = member
            out.append(f"  {member_type(f)} {f.name}{default_init(f)};")
    out.append("")
    out.append(f"  bool operator==(const {m.name}&) const = default;")
    out.append("};")
    out.append("")
    return out


def gen_prototypes(m):
    s = snake(m.name)
    out = []
    if m.fields:
        out.append(f"::vq::proto::DecodeStatus merge_{s}(::vq::proto::WireType wt, {m.name}& value, "
                   f"::vq::proto::Reader& r, std::uint32_t budget);")
    out.append(f"::vq::proto::DecodeStatus merge_{s}_field({m.name}& value, std::uint32_t field, "
               f"::vq::proto::WireType wt, ::vq::proto::Reader& r, std::uint32_t budget);")
    out.append(f"std::size_t {s}_encoded_len(const {m.name}& value) noexcept;")
    out.append(f"void write_{s}(const {m.name}& value, ::vq::proto::Writer& w) noexcept;")
    for o in [x for x in m.members if isinstance(x, Oneof)]:
        alt = f"{m.name}::{camel(o.name)}"
        out.append(f"// The one set member of {o.name}, with its key (nothing when none is set).")
        out.append(f"std::size_t {s}_{o.name}_encoded_len(const {alt}& choice) noexcept;")
        out.append(f"void write_{s}_{o.name}(const {alt}& choice, ::vq::proto::Writer& w) noexcept;")
    out.append("")
    return out


def gen_header(pf, files):
    guard_ns = pf.package.replace(".", "::")
    out = [
        "// Generated from proto/" + pf.path + ". Do not edit.",
        "#pragma once",
        "",
        "#include <cstddef>",
        "#include <cstdint>",
        "#include <optional>",
        "#include <string>",
        "#include <string_view>",
        "#include <variant>",
        "#include <vector>",
        "",
        '#include "vq-proto/wire.hpp"',
    ]
    for imp in pf.imports:
        out.append(f'#include "{header_path(imp)}"')
    out.append("")
    out.append(f"namespace {guard_ns} {{")
    out.append("")
    for e in pf.enums:
        out.extend(gen_enum(e))
    for m in topo_messages(pf):
        out.extend(gen_struct(m))
    for m in pf.messages:
        out.extend(gen_prototypes(m))
    out.append(f"}}  // namespace {guard_ns}")
    out.append("")
    out.append("namespace vq::proto {")
    out.append("")
    for e in pf.enums:
        t = cpp_type(e)
        out.append("template <>")
        out.append(f"inline std::optional<{t}> enum_from_number<{t}>(std::int32_t n) noexcept {{")
        out.append(f"  return {cpp_ns(e.package)}::{snake(e.name)}_from_number(n);")
        out.append("}")
        out.append("")
    for m in pf.messages:
        t = cpp_type(m)
        s = snake(m.name)
        ns = cpp_ns(m.package)
        out.append("template <>")
        out.append(f"struct MessageTraits<{t}> {{")
        out.append(f"  static constexpr std::string_view name = \"{m.name}\";")
        out.append(f"  static DecodeStatus merge_field({t}& v, std::uint32_t field, WireType wt, Reader& r, "
                   f"std::uint32_t budget) {{")
        out.append(f"    return {ns}::merge_{s}_field(v, field, wt, r, budget);")
        out.append("  }")
        out.append(f"  static std::size_t encoded_len(const {t}& v) noexcept {{ return {ns}::{s}_encoded_len(v); }}")
        out.append(f"  static void write(const {t}& v, Writer& w) noexcept {{ {ns}::write_{s}(v, w); }}")
        out.append("};")
        out.append("")
    out.append("}  // namespace vq::proto")
    out.append("")
    return "\n".join(out)


# ----------------------------------------------------------------------------
# Source

def varint_value(f, v):
    """The unsigned 64-bit value a varint field of this type writes."""
    t = f.type_name
    if f.kind == "enum":
        return f"::vq::proto::enum_to_wire({v}.value)"
    if t == "bool":
        # A plain bool is written only when true; an optional one whenever present.
        return f"static_cast<std::uint64_t>({v})" if v.startswith("*") else "1"
    if t == "sint32":
        return f"::vq::proto::zigzag32({v})"
    if t == "int64":
        return f"static_cast<std::uint64_t>({v})"
    if t == "int32":
        return f"::vq::proto::enum_to_wire({v})"
    return v


def scalar_len_expr(f, v):
    if f.kind == "scalar" and f.type_name in ("string", "bytes"):
        return f"::vq::proto::bytes_field_len({f.number}, {v}.size())"
    return f"::vq::proto::varint_field_len({f.number}, {varint_value(f, v)})"


def scalar_write(f, v):
    if f.kind == "scalar" and f.type_name in ("string", "bytes"):
        return f"::vq::proto::write_bytes_field(w, {f.number}, {v}.data(), {v}.size());"
    return f"::vq::proto::write_varint_field(w, {f.number}, {varint_value(f, v)});"


def scalar_nondefault(f, v):
    if f.kind == "enum":
        return f"{v}.value != 0"
    t = f.type_name
    if t in ("string", "bytes"):
        return f"!{v}.empty()"
    if t == "bool":
        return v
    return f"{v} != 0"


def msg_len_expr(f, v):
    inner = f"{fn(f.target, snake(f.target.name) + '_encoded_len')}({v})"
    return f"::vq::proto::message_field_len({f.number}, {inner})"


def msg_write(f, v, indent):
    inner_len = f"{fn(f.target, snake(f.target.name) + '_encoded_len')}({v})"
    return [
        f"{indent}::vq::proto::write_message_header(w, {f.number}, {inner_len});",
        f"{indent}{fn(f.target, 'write_' + snake(f.target.name))}({v}, w);",
    ]


def gen_encoded_len(m):
    s = snake(m.name)
    out = [f"std::size_t {s}_encoded_len(const {m.name}& value) noexcept {{"]
    if not m.fields:
        out.append("  (void)value;")
    out.append("  std::size_t n = 0;")
    for member in write_order(m):
        if isinstance(member, Oneof):
            out.append(f"  n += {s}_{member.name}_encoded_len(value.{member.name});")
            continue
        f = member
        v = f"value.{f.name}"
        if f.repeated:
            out.append(f"  for (const auto& e : {v}) {{")
            if f.kind == "message":
                out.append(f"    n += {msg_len_expr(f, 'e')};")
            else:
                out.append(f"    n += {scalar_len_expr(f, 'e')};")
            out.append("  }")
        elif f.kind == "message":
            out.append(f"  if ({v}) n += {msg_len_expr(f, '*' + v)};")
        elif f.optional:
            out.append(f"  if ({v}) n += {scalar_len_expr(f, '*' + v)};")
        else:
            out.append(f"  if ({scalar_nondefault(f, v)}) n += {scalar_len_expr(f, v)};")
    out.append("  return n;")
    out.append("}")
    out.append("")
    return out


def gen_write(m):
    s = snake(m.name)
    out = [f"void write_{s}(const {m.name}& value, ::vq::proto::Writer& w) noexcept {{"]
    if not m.fields:
        out.append("  (void)value;")
        out.append("  (void)w;")
    for member in write_order(m):
        if isinstance(member, Oneof):
            out.append(f"  write_{s}_{member.name}(value.{member.name}, w);")
            continue
        f = member
        v = f"value.{f.name}"
        if f.repeated:
            out.append(f"  for (const auto& e : {v}) {{")
            if f.kind == "message":
                out.extend(msg_write(f, "e", "    "))
            else:
                out.append(f"    {scalar_write(f, 'e')}")
            out.append("  }")
        elif f.kind == "message":
            out.append(f"  if ({v}) {{")
            out.extend(msg_write(f, "*" + v, "    "))
            out.append("  }")
        elif f.optional:
            out.append(f"  if ({v}) {scalar_write(f, '*' + v)}")
        else:
            out.append(f"  if ({scalar_nondefault(f, v)}) {scalar_write(f, v)}")
    out.append("}")
    out.append("")
    return out


def scalar_merge_call(f, target):
    if f.kind == "enum":
        return f"::vq::proto::merge_int32(wt, {target}.value, r)"
    return f"::vq::proto::{SCALARS[f.type_name][1]}(wt, {target}, r)"


def gen_oneof_codecs(m):
    s = snake(m.name)
    out = []
    for o in [x for x in m.members if isinstance(x, Oneof)]:
        alt = f"{m.name}::{camel(o.name)}"
        out.append(f"std::size_t {s}_{o.name}_encoded_len(const {alt}& choice) noexcept {{")
        out.append("  switch (choice.index()) {")
        for idx, f in enumerate(o.fields, start=1):
            v = f"std::get<{idx}>(choice)"
            if f.kind == "message":
                out.append(f"    case {idx}: return {msg_len_expr(f, v)};")
            else:
                out.append(f"    case {idx}: return {scalar_len_expr(f, v)};")
        out.append("    default: return 0;")
        out.append("  }")
        out.append("}")
        out.append("")
        out.append(f"void write_{s}_{o.name}(const {alt}& choice, ::vq::proto::Writer& w) noexcept {{")
        out.append("  switch (choice.index()) {")
        for idx, f in enumerate(o.fields, start=1):
            v = f"std::get<{idx}>(choice)"
            out.append(f"    case {idx}:")
            if f.kind == "message":
                out.extend(msg_write(f, v, "      "))
            else:
                out.append(f"      {scalar_write(f, v)}")
            out.append("      break;")
        out.append("    default: break;")
        out.append("  }")
        out.append("}")
        out.append("")
    return out


def gen_merge(m):
    s = snake(m.name)
    out = []
    out.append(f"::vq::proto::DecodeStatus merge_{s}_field({m.name}& value, std::uint32_t field, "
               f"::vq::proto::WireType wt, ::vq::proto::Reader& r, std::uint32_t budget) {{")
    if not m.fields:
        out.append("  (void)value;")
    if m.fields:
        out.append("  switch (field) {")
        for f in sorted(m.fields, key=lambda x: x.number):
            ctx_field = f.oneof.name if f.oneof is not None else f.name
            ctx = f'"{m.name}", "{ctx_field}"'
            out.append(f"    case {f.number}: {{")
            if f.oneof is not None:
                o = f.oneof
                idx = o.fields.index(f) + 1
                t = member_type(f)
                if f.kind == "message":
                    call = lambda tgt: f"{merge_fn_name(f.target)}(wt, {tgt}, r, budget)"
                else:
                    call = lambda tgt: scalar_merge_call(f, tgt)
                out.append(f"      if (auto* held = std::get_if<{idx}>(&value.{o.name})) {{")
                out.append(f"        return ::vq::proto::with_context({call('*held')}, {ctx});")
                out.append("      }")
                out.append(f"      {t} fresh{{}};")
                out.append(f"      auto s = {call('fresh')};")
                out.append(f"      if (!s.ok()) return ::vq::proto::with_context(std::move(s), {ctx});")
                out.append(f"      value.{o.name}.template emplace<{idx}>(std::move(fresh));")
                out.append("      return s;")
            elif f.repeated:
                if f.kind == "message":
                    out.append(f"      {cpp_type(f.target)} element{{}};")
                    out.append(f"      auto s = {merge_fn_name(f.target)}(wt, element, r, budget);")
                else:
                    out.append(f"      {member_type(f)[len('std::vector<'):-1]} element{{}};")
                    out.append(f"      auto s = {scalar_merge_call(f, 'element')};")
                out.append(f"      if (!s.ok()) return ::vq::proto::with_context(std::move(s), {ctx});")
                out.append(f"      value.{f.name}.push_back(std::move(element));")
                out.append("      return s;")
            elif f.optional:
                out.append(f"      if (!value.{f.name}) value.{f.name}.emplace();")
                out.append(f"      return ::vq::proto::with_context({scalar_merge_call(f, '*value.' + f.name)}, {ctx});")
            elif f.kind == "message":
                out.append(f"      if (!value.{f.name}) value.{f.name}.emplace();")
                out.append(f"      return ::vq::proto::with_context({merge_fn_name(f.target)}(wt, *value.{f.name}, r, budget), {ctx});")
            else:
                out.append(f"      return ::vq::proto::with_context({scalar_merge_call(f, 'value.' + f.name)}, {ctx});")
            out.append("    }")
        out.append("    default:")
        out.append("      return ::vq::proto::skip_field(wt, field, r, budget);")
        out.append("  }")
    else:
        out.append("  return ::vq::proto::skip_field(wt, field, r, budget);")
    out.append("}")
    out.append("")
    if m.fields:
        out.append(f"::vq::proto::DecodeStatus merge_{s}(::vq::proto::WireType wt, {m.name}& value, "
                   f"::vq::proto::Reader& r, std::uint32_t budget) {{")
        out.append("  return ::vq::proto::merge_delimited(wt, r, budget, "
                   "[&value](::vq::proto::Reader& in, std::uint32_t inner) -> ::vq::proto::DecodeStatus {")
        out.append("    std::uint32_t field = 0;")
        out.append("    ::vq::proto::WireType field_wt{};")
        out.append("    if (auto s = in.read_key(field, field_wt); !s.ok()) return s;")
        out.append(f"    return merge_{s}_field(value, field, field_wt, in, inner);")
        out.append("  });")
        out.append("}")
        out.append("")
    return out


def gen_source(pf):
    ns = pf.package.replace(".", "::")
    out = [
        "// Generated from proto/" + pf.path + ". Do not edit.",
        f'#include "{header_path(pf.path)}"',
        "",
        "#include <utility>",
        "",
        f"namespace {ns} {{",
        "",
    ]
    for m in pf.messages:
        out.extend(gen_oneof_codecs(m))
        out.extend(gen_merge(m))
        out.extend(gen_encoded_len(m))
        out.extend(gen_write(m))
    out.append(f"}}  // namespace {ns}")
    out.append("")
    return "\n".join(out)


# ----------------------------------------------------------------------------
# Test support: a filler that sets every field of a message to a value other
# than its default, so that round trips cover every field.

def gen_samples(files, header_rels):
    msgs = [m for pf in files.values() for m in pf.messages]
    out = [
        "// Generated from proto/. Do not edit. Test support only.",
        "#pragma once",
        "",
        "#include <string>",
        "",
    ]
    for rel in sorted(header_rels):
        out.append(f'#include "{header_path(rel)}"')
    out.append("")
    out.append("namespace vq::proto::testing {")
    out.append("")
    for m in msgs:
        out.append(f"inline void fill_sample({cpp_type(m)}& v, int seed);")
    out.append("")

    def fill_value(f, target, seed_expr, indent):
        lines = []
        if f.kind == "message":
            lines.append(f"{indent}fill_sample({target}, {seed_expr});")
        elif f.kind == "enum":
            nonzero = [num for _, num in f.target.values if num != 0]
            val = nonzero[0] if nonzero else 0
            lines.append(f"{indent}{target} = ::vq::proto::OpenEnum<{cpp_type(f.target)}>(std::int32_t{{{val}}});")
        elif f.type_name == "string":
            lines.append(f'{indent}{target} = "{f.name}-" + std::to_string({seed_expr});')
        elif f.type_name == "bytes":
            lines.append(f"{indent}{target} = ::vq::proto::Bytes{{0x00, 0xFF, static_cast<std::uint8_t>({seed_expr}), {f.number}}};")
        elif f.type_name == "bool":
            lines.append(f"{indent}{target} = true;")
        elif f.type_name in ("sint32", "int32"):
            lines.append(f"{indent}{target} = -({f.number} + {seed_expr});")
        elif f.type_name == "int64":
            lines.append(f"{indent}{target} = -1000000000000LL * ({f.number} + {seed_expr});")
        elif f.type_name == "uint64":
            lines.append(f"{indent}{target} = 5000000000ULL + {f.number} + static_cast<unsigned>({seed_expr});")
        else:
            lines.append(f"{indent}{target} = 300u + {f.number} + static_cast<unsigned>({seed_expr});")
        return lines

    for m in msgs:
        out.append(f"inline void fill_sample({cpp_type(m)}& v, int seed) {{")
        out.append("  (void)v;")
        out.append("  (void)seed;")
        for member in m.members:
            if isinstance(member, Oneof):
                o = member
                out.append(f"  switch (static_cast<unsigned>(seed) % {len(o.fields)}u) {{")
                for idx, f in enumerate(o.fields, start=1):
                    out.append(f"    case {idx - 1}u: {{")
                    out.append(f"      auto& held = v.{o.name}.template emplace<{idx}>();")
                    out.extend(fill_value(f, "held", "seed + 1", "      "))
                    out.append("      break;")
                    out.append("    }")
                out.append("    default: break;")
                out.append("  }")
                continue
            f = member
            if f.repeated:
                out.append(f"  v.{f.name}.resize(2);")
                out.extend(fill_value(f, f"v.{f.name}[0]", "seed + 1", "  "))
                out.extend(fill_value(f, f"v.{f.name}[1]", "seed + 2", "  "))
            elif f.kind == "message" or f.optional:
                out.append(f"  v.{f.name}.emplace();")
                out.extend(fill_value(f, f"*v.{f.name}", "seed + 1", "  "))
            else:
                out.extend(fill_value(f, f"v.{f.name}", "seed", "  "))
        out.append("}")
        out.append("")
    out.append("}  // namespace vq::proto::testing")
    out.append("")
    return "\n".join(out)


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--proto-root", required=True)
    ap.add_argument("--out", required=True, help="output folder (headers go under vq-proto/)")
    ap.add_argument("--samples", help="also write this test-support header")
    ap.add_argument("files", nargs="+", help=".proto files relative to the proto root")
    args = ap.parse_args()
    try:
        files = {}
        pending = list(args.files)
        while pending:
            rel = pending.pop()
            if rel in files:
                continue
            files[rel] = parse_file(args.proto_root, rel)
            pending.extend(files[rel].imports)
        resolve(files)
        for rel in args.files:
            pf = files[rel]
            write_if_changed(os.path.join(args.out, header_path(rel)), gen_header(pf, files))
            write_if_changed(os.path.join(args.out, rel[:-len(".proto")] + ".cpp"), gen_source(pf))
        if args.samples:
            write_if_changed(args.samples, gen_samples(files, args.files))
    except (ProtoError, IndexError, ValueError) as e:
        print(f"gen_codec: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
