"""The type stubs and docstrings cover every call the module has."""

import ast
from pathlib import Path

import pytest

import ravodur
from ravodur import _ravodur

STUB = Path(__file__).resolve().parents[1] / "src" / "ravodur" / "_ravodur.pyi"


def stub_members():
    tree = ast.parse(STUB.read_text())
    members = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members[node.name] = {n.name if isinstance(n, ast.FunctionDef) else n.target.id
                                  for n in node.body
                                  if isinstance(n, (ast.FunctionDef, ast.AnnAssign))}
        elif isinstance(node, ast.FunctionDef):
            members[node.name] = set()
    return members


@pytest.mark.parametrize("cls", [ravodur.Client, ravodur.Kerrow, ravodur.Simulator,
                                 ravodur.CpuModel])
def test_every_member_is_in_the_stub(cls):
    runtime = {n for n in dir(cls) if not n.startswith("_")}
    runtime |= {"__enter__", "__exit__"} & set(dir(cls))
    assert runtime <= stub_members()[cls.__name__]



def test_client_calls_explain_themselves():
    # pybind11 puts the signature first; an explanation must follow it.
    calls = [n for n in dir(ravodur.Client)
             if not n.startswith("_") and callable(getattr(ravodur.Client, n))]
    bare = [n for n in calls
            if len(getattr(ravodur.Client, n).__doc__.strip().splitlines()) < 2]
    assert bare == []


def test_module_names_are_in_the_stub():
    names = {n for n in dir(_ravodur) if not n.startswith("__")}
    assert names <= set(stub_members())
