#!/usr/bin/env python3
"""Checks the layer ladder of src/ against the build and against the document.

The build is read from its own files: cmake/belmo.cmake (the functions it
defines, belmo_layer among them) and src/CMakeLists.txt with every
src/<folder>/CMakeLists.txt it adds, run by a small reader of the few CMake
commands they use (set, list, file(GLOB...), add_library, add_executable,
target_link_libraries, target_sources, set_target_properties, the functions
of belmo.cmake). Conditions are not evaluated: both sides of an if() count,
so a target gets every source and link any branch gives it.

A target may include the folders of the targets it links, followed through
their links as the linker does (every belmo_ target a target links, whatever
the keyword), and its own folder. A source file belongs to the target that
compiles it (a module made of another target's objects compiles nothing of
its own); a header belongs to the targets of its folder whose sources reach
it through their includes, or, when none does, to the folder's library.

It fails, naming file:line, for every #include "<folder>/..." or
#include <<folder>/...> that a target owning the file may not include; when a library's link line does not name
exactly the layers its files include (a header of its own folder counts for
the target it is at home in: the folder's library when that reaches it);
when a target reaches itself through its links; and when the "Includes"
column of the layer table in docs/architecture.md is not the set of folders
the targets of that row really include, or when a folder has no row. A row
names a folder (its targets but those with a row of their own) or a
module's file ("belmo-window.so": the targets whose objects make it).

Usage: check_layers.py <source dir>
"""

import os
import re
import sys

# Both forms reach src/: the source folder is on the include path, so
# <modules/...> compiles as "modules/..." does. An angle include counts only
# when its first segment is a folder of src/ (<print> is the standard's, and
# <fmt/...> a library's).
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


# --- A reader of the CMake the build uses ---------------------------------

def tokenize(text):
    """Yields (command, [raw arguments], line) for every command call."""
    i, n, line = 0, len(text), 1
    while i < n:
        c = text[i]
        if c == '\n':
            line += 1
            i += 1
        elif c.isspace():
            i += 1
        elif c == '#':
            while i < n and text[i] != '\n':
                i += 1
        elif c.isalpha() or c == '_':
            j = i
            while j < n and (text[j].isalnum() or text[j] == '_'):
                j += 1
            name = text[i:j].lower()
            start_line = line
            while j < n and text[j] in ' \t':
                j += 1
            if j >= n or text[j] != '(':
                i = j
                continue
            j += 1
            args, depth, cur = [], 0, None
            while j < n:
                ch = text[j]
                if ch == '\n':
                    line += 1
                if ch == '"':
                    k = j + 1
                    buf = []
                    while k < n and text[k] != '"':
                        if text[k] == '\\' and k + 1 < n:
                            buf.append(text[k + 1])
                            k += 2
                            continue
                        if text[k] == '\n':
                            line += 1
                        buf.append(text[k])
                        k += 1
                    args.append(('q', ''.join(buf)))
                    j = k + 1
                    continue
                if ch == '#' and cur is None:
                    while j < n and text[j] != '\n':
                        j += 1
                    continue
                if ch == '(':
                    depth += 1
                elif ch == ')':
                    if depth == 0:
                        if cur is not None:
                            args.append(('u', cur))
                        j += 1
                        break
                    depth -= 1
                if ch.isspace() and depth == 0:
                    if cur is not None:
                        args.append(('u', cur))
                        cur = None
                else:
                    cur = (cur or '') + ch
                j += 1
            yield name, args, start_line
            i = j
        else:
            i += 1


class Build:
    def __init__(self, root):
        self.root = root
        self.functions = {}
        # name -> {'folder', 'kind', 'sources' (compiled), 'objects_of', 'links', 'props'}
        self.targets = {}

    def expand(self, s, scope):
        def repl(m):
            return scope.get(m.group(1), '')
        prev = None
        while prev != s:
            prev, s = s, re.sub(r'\$\{([A-Za-z0-9_]+)\}', repl, s)
        return s

    def args(self, raw, scope):
        out = []
        for kind, value in raw:
            value = self.expand(value, scope)
            if kind == 'q':
                out.append(value)
            elif value:
                out.extend(v for v in value.split(';') if v)
        return out

    def target(self, name, folder):
        return self.targets.setdefault(name, {
            'folder': folder, 'kind': None, 'sources': set(),
            'objects_of': set(), 'links': [], 'props': {}})

    def add_sources(self, t, items, scope):
        for item in items:
            m = re.fullmatch(r'\$<TARGET_OBJECTS:([^>]+)>', item)
            if m:
                t['objects_of'].add(m.group(1))
                continue
            if item.startswith('$<'):
                continue
            path = item if os.path.isabs(item) else os.path.join(scope['CMAKE_CURRENT_SOURCE_DIR'], item)
            path = os.path.normpath(path)
            if path.endswith('.cpp') and path.startswith(os.path.join(self.root, 'src') + os.sep):
                t['sources'].add(path)

    def glob(self, pattern, recurse):
        base, pat = os.path.split(pattern)
        rx = re.compile('^' + re.escape(pat).replace(r'\*', '.*') + '$')
        found = []
        if not os.path.isdir(base):
            return found
        if recurse:
            for d, _, files in os.walk(base):
                found.extend(os.path.join(d, f) for f in files if rx.match(f))
        else:
            found.extend(os.path.join(base, f) for f in os.listdir(base)
                         if rx.match(f) and os.path.isfile(os.path.join(base, f)))
        return sorted(os.path.normpath(f) for f in found)

    def run_file(self, path, scope):
        with open(path, encoding='utf-8') as f:
            self.run(list(tokenize(f.read())), scope)

    def run(self, commands, scope):
        i = 0
        while i < len(commands):
            name, raw, _ = commands[i]
            i += 1
            if name == 'function':
                body, depth = [], 1
                while i < len(commands):
                    if commands[i][0] == 'function':
                        depth += 1
                    elif commands[i][0] == 'endfunction':
                        depth -= 1
                        if depth == 0:
                            break
                    body.append(commands[i])
                    i += 1
                i += 1
                params = self.args(raw, scope)
                self.functions[params[0]] = (params[1:], body)
                continue
            a = self.args(raw, scope)
            if name in self.functions:
                params, body = self.functions[name]
                inner = dict(scope)
                for k, p in enumerate(params):
                    inner[p] = a[k] if k < len(a) else ''
                inner['ARGN'] = ';'.join(a[len(params):])
                self.run(body, inner)
            elif name == 'set' and a:
                scope[a[0]] = ';'.join(x for x in a[1:] if x not in ('CACHE', 'PARENT_SCOPE'))
            elif name == 'list' and len(a) >= 2 and a[0] == 'REMOVE_ITEM':
                drop = {os.path.normpath(x) for x in a[2:]}
                scope[a[1]] = ';'.join(x for x in scope.get(a[1], '').split(';') if x and os.path.normpath(x) not in drop)
            elif name == 'file' and len(a) >= 3 and a[0] in ('GLOB', 'GLOB_RECURSE'):
                patterns = [x for x in a[2:] if x not in ('CONFIGURE_DEPENDS',)]
                found = []
                for p in patterns:
                    found.extend(self.glob(p, a[0] == 'GLOB_RECURSE'))
                scope[a[1]] = ';'.join(found)
            elif name == 'cmake_parse_arguments' and len(a) >= 4:
                prefix = a[0]
                options = a[1].split(';') if a[1] else []
                one = a[2].split(';') if a[2] else []
                multi = a[3].split(';') if a[3] else []
                # The option lists may come unquoted (split already).
                rest = a[4:]
                keys = set(options) | set(one) | set(multi)
                values = {k: [] for k in keys}
                current = None
                for x in rest:
                    if x in keys:
                        current = x
                        if x in options:
                            values[x] = ['TRUE']
                        continue
                    if current is not None and current not in options:
                        values[current].append(x)
                for k, v in values.items():
                    scope[prefix + '_' + k] = ';'.join(v)
            elif name in ('add_library', 'add_executable') and a:
                t = self.target(a[0], scope['FOLDER'])
                rest = a[1:]
                if rest and rest[0] in ('STATIC', 'SHARED', 'MODULE', 'OBJECT', 'INTERFACE'):
                    t['kind'] = rest[0]
                    rest = rest[1:]
                elif t['kind'] is None:
                    t['kind'] = 'EXECUTABLE' if name == 'add_executable' else 'STATIC'
                self.add_sources(t, rest, scope)
            elif name == 'target_sources' and a and a[0] in self.targets:
                self.add_sources(self.targets[a[0]],
                                 [x for x in a[1:] if x not in ('PRIVATE', 'PUBLIC', 'INTERFACE')], scope)
            elif name == 'target_link_libraries' and a and a[0] in self.targets:
                links = self.targets[a[0]]['links']
                links.extend(x for x in a[1:] if x not in ('PRIVATE', 'PUBLIC', 'INTERFACE') and x not in links)
            elif name == 'set_target_properties' and a:
                if 'PROPERTIES' in a:
                    k = a.index('PROPERTIES')
                    for tname in a[:k]:
                        if tname in self.targets:
                            props = a[k + 1:]
                            for p in range(0, len(props) - 1, 2):
                                self.targets[tname]['props'][props[p]] = props[p + 1]
            elif name == 'add_subdirectory' and a:
                sub = a[0] if os.path.isabs(a[0]) else os.path.join(scope['CMAKE_CURRENT_SOURCE_DIR'], a[0])
                sub = os.path.normpath(sub)
                src = os.path.join(self.root, 'src')
                if os.path.dirname(sub) == src:
                    inner = dict(scope)
                    inner['CMAKE_CURRENT_SOURCE_DIR'] = sub
                    inner['FOLDER'] = os.path.basename(sub)
                    self.run_file(os.path.join(sub, 'CMakeLists.txt'), inner)


# --- The check ------------------------------------------------------------

def includes_of(path, folders):
    """(line, included path, the include as written) for each include of src/."""
    out = []
    with open(path, encoding='utf-8', errors='replace') as f:
        for number, text in enumerate(f, 1):
            m = INCLUDE.match(text)
            if not m:
                continue
            if m.group(1) is not None:
                out.append((number, m.group(1), f'"{m.group(1)}"'))
            elif '/' in m.group(2) and m.group(2).split('/')[0] in folders:
                out.append((number, m.group(2), f'<{m.group(2)}>'))
    return out


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else '.')
    src = os.path.join(root, 'src')
    rel = lambda p: os.path.relpath(p, root)
    build = Build(root)
    scope = {'PROJECT_SOURCE_DIR': root, 'CMAKE_SOURCE_DIR': root,
             'CMAKE_CURRENT_SOURCE_DIR': src, 'FOLDER': '', 'CMAKE_BINARY_DIR': '/nonexistent',
             'CMAKE_CURRENT_BINARY_DIR': '/nonexistent'}
    build.run_file(os.path.join(root, 'cmake', 'belmo.cmake'), dict(scope))
    build.run_file(os.path.join(src, 'CMakeLists.txt'), scope)
    targets = build.targets
    folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    errors = []

    # Every file of src/ and its project includes.
    files = {}
    for d, _, names in os.walk(src):
        for n in names:
            if n.endswith(('.cpp', '.hpp', '.h', '.ipp', '.inc')):
                p = os.path.join(d, n)
                files[p] = includes_of(p, folders)

    def resolve(inc):
        p = os.path.normpath(os.path.join(src, inc))
        return p if p in files else None

    def folder_of(path):
        return os.path.relpath(path, src).split(os.sep)[0]

    # Which target compiles each source.
    compiled_by = {}
    for name, t in targets.items():
        for s in t['sources']:
            compiled_by.setdefault(s, set()).add(name)
    for p in sorted(files):
        if p.endswith('.cpp') and p not in compiled_by:
            errors.append(f'{rel(p)}: no target of the build compiles it')

    # The headers each target's sources reach.
    owners = {p: set(ts) for p, ts in compiled_by.items()}
    for name, t in targets.items():
        seen, stack = set(), list(t['sources'])
        while stack:
            p = stack.pop()
            for _, inc, _ in files.get(p, []):
                h = resolve(inc)
                if h and h not in seen:
                    seen.add(h)
                    stack.append(h)
        for h in seen:
            if not h.endswith('.cpp') and folder_of(h) == t['folder']:
                owners.setdefault(h, set()).add(name)
    for p in files:
        if p not in owners:
            lib = 'belmo_' + folder_of(p)
            owners[p] = {lib} if lib in targets else set()

    # What each target may include: its folder and those of what it links.
    def closure(name):
        seen, stack = set(), [name]
        while stack:
            n = stack.pop()
            if n in seen or n not in targets:
                continue
            seen.add(n)
            stack.extend(targets[n]['links'])
        return seen

    allowed = {n: {targets[m]['folder'] for m in closure(n)} | {targets[n]['folder']} for n in targets}

    # The ladder has no loop: no target is reached again through its links.
    for name, t in sorted(targets.items()):
        if any(name in closure(m) for m in t['links'] if m in targets):
            errors.append(f'src/{t["folder"]}/CMakeLists.txt: {name} reaches itself through its links')

    # The includes each target really makes. A header of a target's own
    # folder counts as an include of that folder when it is at home in
    # another of the folder's targets: in the folder's library when that
    # reaches it, else in the targets that do.
    def home(h):
        lib = 'belmo_' + folder_of(h)
        return {lib} if lib in owners[h] or not owners[h] else owners[h]

    includes = {n: {} for n in targets}
    for p, incs in sorted(files.items()):
        for number, inc, written in incs:
            folder = inc.split('/')[0]
            if folder not in folders:
                errors.append(f'{rel(p)}:{number}: #include {written} names no folder of src/')
                continue
            h = resolve(inc)
            for owner in sorted(owners[p]):
                t = targets[owner]
                if folder not in allowed[owner]:
                    errors.append(f'{rel(p)}:{number}: #include {written}: {owner} '
                                  f'(src/{t["folder"]}/CMakeLists.txt) does not link {folder}')
                if owner in home(p) and (folder != t['folder'] or (h and owner not in home(h))):
                    includes[owner].setdefault(folder, f'{rel(p)}:{number}')

    # A library's link line names exactly the layers it includes, so that
    # the line says what the layer uses.
    for name, t in sorted(targets.items()):
        if t['kind'] not in ('STATIC', 'OBJECT') or not t['sources']:
            continue
        linked = {targets[m]['folder'] for m in t['links'] if m in targets}
        cmake = f'src/{t["folder"]}/CMakeLists.txt'
        for folder in sorted(set(includes[name]) - linked):
            errors.append(f'{includes[name][folder]}: {name} includes {folder}, which its link line '
                          f'({cmake}) does not name')
        for folder in sorted(linked - set(includes[name])):
            errors.append(f'{cmake}: {name} links {folder}, which none of its files includes')

    # The document's table.
    doc_path = os.path.join(root, 'docs', 'architecture.md')
    with open(doc_path, encoding='utf-8') as f:
        doc = f.read().splitlines()
    rows, in_layers, header_seen = {}, False, False
    for number, text in enumerate(doc, 1):
        if text.startswith('## '):
            in_layers = text.strip() == '## Layers'
            continue
        if not in_layers or not text.startswith('|'):
            continue
        cells = [c.strip() for c in text.strip().strip('|').split('|')]
        if not header_seen:
            header_seen = True
            if cells[-1] != 'Includes':
                errors.append(f'docs/architecture.md:{number}: the layer table\'s last column is not "Includes"')
            continue
        if set(cells[0]) <= set('-: '):
            continue
        m = re.search(r'`([^`]+)`', cells[0])
        if not m:
            errors.append(f'docs/architecture.md:{number}: a row of the layer table names no layer')
            continue
        listed = set() if cells[-1] in ('—', '-', '') else {x.strip().strip('`') for x in cells[-1].split(',')}
        rows[m.group(1)] = (number, listed)

    # A row names a folder (all its targets but those with a row of their
    # own) or a module's file (the targets whose objects make it).
    module_rows = {}
    for name, t in targets.items():
        if t['kind'] == 'MODULE':
            file_name = t['props'].get('PREFIX', 'lib') + t['props'].get('OUTPUT_NAME', name) + '.so'
            if file_name in rows:
                module_rows[file_name] = set(t['objects_of'])
    own_row = set().union(*module_rows.values()) if module_rows else set()
    for key, (number, listed) in sorted(rows.items(), key=lambda kv: kv[1][0]):
        if key in module_rows:
            members = module_rows[key]
        elif key in folders:
            members = {n for n, t in targets.items() if t['folder'] == key and n not in own_row}
        else:
            errors.append(f'docs/architecture.md:{number}: `{key}` is no folder of src/ and no module of the build')
            continue
        actual = set().union(*(includes[n] for n in members)) if members else set()
        own = {key} if key in folders else set()
        actual -= own
        if actual != listed:
            missing = ', '.join(sorted(actual - listed)) or 'nothing'
            extra = ', '.join(sorted(listed - actual)) or 'nothing'
            errors.append(f'docs/architecture.md:{number}: the row of `{key}` says it includes '
                          f'{", ".join(sorted(listed)) or "no layer"}; it leaves out {missing} and lists {extra} '
                          f'it does not include')
    for folder in folders:
        if folder not in rows:
            errors.append(f'docs/architecture.md: the layer table has no row for src/{folder}')

    if errors:
        print('\n'.join(errors))
        print(f'{len(errors)} problem(s) in the layer ladder')
        return 1
    print(f'{len(targets)} targets, {len(files)} files: every include is of a linked layer, '
          f'and the layer table says what each layer includes')
    return 0


if __name__ == '__main__':
    sys.exit(main())
