"""The API description (docs/openapi.yaml) as the tests use it: the document checked against the
OpenAPI 3.1 meta-schema, and answers checked against the schema of their status."""

import json
import pathlib

import jsonschema
import yaml

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCUMENT = ROOT / "docs" / "openapi.yaml"
META_SCHEMA = (ROOT / "tools" / "openapi" / "node_modules" / "@apidevtools" / "openapi-schemas" /
               "schemas" / "v3.1" / "schema.json")


def load():
    with open(DOCUMENT, encoding="utf-8") as f:
        return yaml.safe_load(f)


def _resolve(doc, node):
    while isinstance(node, dict) and "$ref" in node:
        ref = node["$ref"]
        assert ref.startswith("#/"), ref
        node = doc
        for part in ref[2:].split("/"):
            node = node[part]
    return node


def _validator(doc, schema):
    # The whole document is the base, so "#/components/..." references resolve.
    resolver = jsonschema.RefResolver(base_uri="", referrer=doc)
    return jsonschema.Draft202012Validator(schema, resolver=resolver)


def document_errors(doc):
    """Why doc is not a valid OpenAPI 3.1 document with valid 2020-12 schemas and examples."""
    errors = []
    with open(META_SCHEMA, encoding="utf-8") as f:
        meta = json.load(f)
    errors += [f"meta-schema: {e.json_path}: {e.message}"
               for e in jsonschema.Draft202012Validator(meta).iter_errors(doc)]
    for name, schema in doc.get("components", {}).get("schemas", {}).items():
        errors += [f"schema {name}: {e.message}"
                   for e in jsonschema.Draft202012Validator(jsonschema.Draft202012Validator.META_SCHEMA)
                   .iter_errors(schema)]
    for path, item in doc["paths"].items():
        for method, operation in item.items():
            for status, response in operation["responses"].items():
                response = _resolve(doc, response)
                for media, content in response.get("content", {}).items():
                    examples = [e["value"] for e in content.get("examples", {}).values()]
                    if "example" in content:
                        examples.append(content["example"])
                    for value in examples:
                        try:
                            errors += [f"{method} {path} {status} {media} example: {e.message}"
                                       for e in _validator(doc, content["schema"]).iter_errors(value)]
                        except (jsonschema.exceptions.SchemaError, jsonschema.exceptions.RefResolutionError,
                                TypeError, KeyError) as broken:
                            errors.append(f"{method} {path} {status} {media}: unusable schema: {broken!r}")
    return errors


def answer_errors(doc, path, status, content_type, body):
    """Why an answer (status, Content-Type, body text) does not fit the document."""
    if path in doc["paths"]:
        responses = doc["paths"][path]["get"]["responses"]
        if str(status) not in responses:
            return [f"{path}: status {status} is not described"]
        response = _resolve(doc, responses[str(status)])
    else:
        response = _resolve(doc, {"$ref": "#/components/responses/NotFound"})
        if status != 404:
            return [f"{path}: status {status}, only 404 is described for other paths"]
    media = content_type.split(";")[0].strip()
    content = response.get("content", {})
    if media not in content:
        return [f"{path} {status}: content type {content_type!r} is not described ({list(content)})"]
    value = json.loads(body) if media == "application/json" else body
    schema = content[media]["schema"]
    return [f"{path} {status}: {e.json_path}: {e.message}" for e in _validator(doc, schema).iter_errors(value)]
