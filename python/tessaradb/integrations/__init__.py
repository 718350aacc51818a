"""Adapters that let agent frameworks keep their vectors in TessaraDB.

Each framework is an optional extra and is imported only by its own module:

- ``tessaradb.integrations.langchain`` (``pip install tessaradb[langchain]``): a LangChain
  ``VectorStore``.
- ``tessaradb.integrations.llama_index`` (``pip install tessaradb[llama-index]``): a LlamaIndex
  ``BasePydanticVectorStore``.
- ``tessaradb.integrations.mem0`` (``pip install tessaradb[mem0]``): a mem0 vector store, the
  provider ``"tessaradb"`` of ``Memory.from_config`` once the module is imported.

Every adapter keeps one framework collection in one namespace of the database and uses the
framework's ids as the memories' keys.
"""
