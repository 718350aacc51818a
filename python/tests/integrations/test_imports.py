import os
import subprocess
import sys


def test_importing_tessaradb_imports_no_framework():
    code = ("import sys, tessaradb, tessaradb.integrations; "
            "print(sorted({m.split('.')[0] for m in sys.modules} & "
            "{'langchain_core', 'llama_index', 'mem0', 'pydantic', 'openai'}))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, check=True)
    assert out.stdout.strip() == "[]"
