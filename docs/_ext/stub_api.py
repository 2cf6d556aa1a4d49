"""A directive that writes the API from a .pyi file: its classes, their bases,
each method's signature and the stub's own one-line docstring. The engine
module has no docstrings of its own, so autodoc would find nothing to read."""

import ast
from pathlib import Path

from docutils import nodes
from sphinx.application import Sphinx
from sphinx.util.docutils import SphinxDirective


class Expand(ast.NodeTransformer):
    """The stub's private aliases (`_Int = ...`) replaced by what they stand
    for: a reader of the page never sees their definitions."""

    def __init__(self, aliases: dict[str, ast.expr]) -> None:
        self.aliases = aliases

    def visit_Name(self, node: ast.Name) -> ast.expr:
        return self.aliases.get(node.id, node)


def private_aliases(tree: ast.Module) -> dict[str, ast.expr]:
    return {
        node.targets[0].id: node.value
        for node in tree.body
        if isinstance(node, ast.Assign)
        and len(node.targets) == 1
        and isinstance(node.targets[0], ast.Name)
        and node.targets[0].id.startswith("_")
    }


def signature(fn: ast.FunctionDef, aliases: dict[str, ast.expr]) -> str:
    fn = Expand(aliases).visit(fn)
    args = ast.unparse(fn.args).removeprefix("self, ").removeprefix("self")
    returns = f" -> {ast.unparse(fn.returns)}" if fn.returns else ""
    return f"{fn.name}({args}){returns}"


def stub_lines(source: str, module: str) -> list[str]:
    """MyST markup (the pages are Markdown): a class's methods nested in its
    directive, the outer fence the longer."""
    tree = ast.parse(source)
    aliases = private_aliases(tree)
    lines = [f"```{{py:module}} {module}", "```", ""]
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        bases = ", ".join(ast.unparse(b) for b in node.bases)
        lines += [f"````{{py:class}} {node.name}" + (f"({bases})" if bases else "")]
        lines += [ast.get_docstring(node) or "", ""]
        for item in node.body:
            if not isinstance(item, ast.FunctionDef) or item.name.startswith("_"):
                continue
            lines += [
                f"```{{py:method}} {signature(item, aliases)}",
                ast.get_docstring(item) or "",
                "```",
            ]
            lines.append("")
        lines += ["````", ""]
    return lines


class StubApi(SphinxDirective):
    """``stub-api`` MODULE: the API of MODULE from the configured stub file."""

    required_arguments = 1

    def run(self) -> list[nodes.Node]:
        path = Path(self.config.stub_api_file)
        self.env.note_dependency(str(path))
        # parsed as the page is, so as MyST
        return self.parse_text_to_nodes("\n".join(stub_lines(path.read_text(), self.arguments[0])))


def setup(app: Sphinx) -> dict[str, object]:
    app.add_config_value("stub_api_file", "", "env")
    app.add_directive("stub-api", StubApi)
    return {"parallel_read_safe": True}
