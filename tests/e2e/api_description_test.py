#!/usr/bin/env python3
"""The node's REST API description (/openapi.json) against the node itself: README's route table,
vxhost's start-up banner and the description list the same routes; every document answers as its
description says, and so does a refusal; the operator token is a security scheme exactly when the
node has one. With --venv (the virtual environment scripts/setup makes), the description validates
as OpenAPI 3.1 (openapi-spec-validator) and schemathesis's stateless checks find no failure
against a node whose changes need a token that schemathesis does not have, so no command runs;
the same run against a description that is wrong in one member fails.
--write-description keeps the description for the document check (docs/architecture.md names
every route)."""

import argparse
import json
import os
import re
import subprocess
import sys
import unittest
import urllib.request

import jsonschema

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

ARGS = None
BANNER_LINE = re.compile(r"^  (GET|POST) +http://[^/]+(/\S*)$")
README_ROW = re.compile(r"^\| `(GET|POST) (/[^`]*)` \|")


def api_routes(description):
    """(method, path) of every operation but the files of the node's page."""
    return {(method.upper(), path) for path, item in description["paths"].items()
            for method, operation in item.items() if operation["tags"] != ["page"]}


def readme_routes(readme):
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("### REST resources"):]
    section = section[:section.index("\n#", 1)]
    return {(m.group(1), m.group(2)) for m in map(README_ROW.match, section.splitlines()) if m}


def new_token(node_dir):
    made = subprocess.run(e2e.EMULATOR + [ARGS.vxhost, "--node-dir", node_dir, "--new-token"],
                          capture_output=True, text=True, timeout=60)
    if made.returncode != 0:
        raise AssertionError("vxhost --new-token failed: " + made.stderr)
    return made.stdout.strip()


class Description(unittest.TestCase):
    def start(self, token):
        _, self.node = e2e.node_in_work_folder(self, ARGS, "api.", start=False)
        if token:
            new_token(self.node.node_dir)
        self.node.start()

    def fetch(self, method, path, headers=None):
        conn = self.node.connection(30)
        try:
            conn.request(method, path, headers=headers or {})
            reply = conn.getresponse()
            return reply.status, reply.getheader("Content-Type"), reply.read()
        finally:
            conn.close()

    def description(self):
        status, content_type, body = self.fetch("GET", "/openapi.json")
        self.assertEqual((200, "application/json"), (status, content_type))
        return json.loads(body)

    def check(self, description, schema, instance):
        """instance against schema, whose references point into description."""
        resolver = jsonschema.RefResolver("", description)
        jsonschema.Draft202012Validator(schema, resolver=resolver).validate(instance)

    def test_readme_banner_and_description_list_the_same_routes(self):
        self.start(token=False)
        description = self.description()
        if ARGS.write_description:
            with open(ARGS.write_description, "w", encoding="utf-8") as f:
                json.dump(description, f, indent=1)
        banner = {(m.group(1), m.group(2)) for m in map(BANNER_LINE.match, self.node.log_text().splitlines()) if m}
        described = api_routes(description)
        self.assertIn(("GET", "/openapi.json"), described)
        self.assertIn(("POST", "/session"), described)
        self.assertIn(("GET", "/events"), described)
        self.assertEqual(described, banner, "the banner and the description differ")
        self.assertEqual(described, readme_routes(ARGS.readme), "README's route table and the description differ")
        # The page is there too, apart.
        self.assertEqual(["page"], description["paths"]["/"]["get"]["tags"])

    def test_every_document_and_a_refusal_answer_as_described(self):
        self.start(token=False)
        description = self.description()
        documents = [path for path, item in description["paths"].items()
                     if item.get("get", {}).get("tags") in (["documents"], ["files"])]
        self.assertGreaterEqual(len(documents), 7)
        for path in documents:
            with self.subTest(path=path):
                status, content_type, body = self.fetch("GET", path, {"Accept-Language": "de"})
                self.assertEqual((200, "application/json"), (status, content_type))
                answer = description["paths"][path]["get"]["responses"]["200"]["content"]["application/json"]
                self.check(description, answer["schema"], json.loads(body))
        # No firmware is on trial: the confirmation is refused, with the error document.
        path = "/internal/platform/commands/confirmUpgrade"
        status, _, body = self.fetch("POST", path)
        self.assertEqual(409, status)
        refusal = description["paths"][path]["post"]["responses"]["409"]
        self.assertIn("kERROR_STATE", refusal["description"])
        self.check(description, refusal["content"]["application/json"]["schema"], json.loads(body))

    def test_the_operator_token_is_a_security_scheme_exactly_when_the_node_has_one(self):
        for token in (False, True):
            with self.subTest(token=token):
                self.start(token)
                description = self.description()
                commands = [item["post"] for path, item in description["paths"].items()
                            if "post" in item and item["post"]["tags"] == ["commands"]]
                self.assertEqual(4, len(commands), "upgrade, confirmUpgrade, rollbackUpgrade, checkPackage")
                session = description["paths"]["/session"]["post"]
                if token:
                    for command in commands:
                        self.assertEqual([{"operatorToken": []}, {"operatorCookie": []}], command["security"])
                        self.assertLessEqual({"401", "429"}, set(command["responses"]))
                    # The exchange reads the header only.
                    self.assertEqual([{"operatorToken": []}], session["security"])
                    status, _, _ = self.fetch("POST", "/session")
                    self.assertEqual(401, status)
                else:
                    for operation in commands + [session]:
                        self.assertNotIn("security", operation)
                        self.assertNotIn("401", operation["responses"])
                    status, _, _ = self.fetch("POST", "/session")
                    self.assertEqual(204, status)
                self.node.kill()


class Schemathesis(unittest.TestCase):
    """schemathesis from the virtual environment of scripts/setup, stateless phases, a bounded
    number of examples, one seed; the event stream never ends, so it is left out."""

    def setUp(self):
        if not ARGS.venv:
            self.skipTest("needs --venv")
        self.venv = ARGS.venv
        if not os.path.exists(os.path.join(self.venv, "bin", "schemathesis")):
            self.fail("no schemathesis in %s: scripts/setup installs it" % self.venv)
        self.work, self.node = e2e.node_in_work_folder(self, ARGS, "schemathesis.", start=False)
        # Every change needs the token and schemathesis has none: its commands are refused before
        # they run (401, 429 once it has sent five wrong ones), and the node is never reset.
        new_token(self.node.node_dir)
        self.node.start()
        self.url = "http://%s:%d" % (e2e.HOST, self.node.port)

    def tool(self, name, *args):
        return subprocess.run([os.path.join(self.venv, "bin", name)] + list(args), cwd=self.work,
                              capture_output=True, text=True, timeout=300)

    def schemathesis(self, location, *extra):
        return self.tool("schemathesis", "run", location, "--checks", "all", "--phases", "examples,coverage,fuzzing",
                         "--max-examples", str(ARGS.max_examples), "--exclude-path", "/events", "--seed", "1",
                         "--generation-database", "none", "--workers", "2", "--request-timeout", "20",
                         "--no-color", *extra)

    def test_the_description_is_openapi_3_1_and_schemathesis_finds_no_failure(self):
        validated = self.tool("python", "-c",
                              "import json, sys, urllib.request\n"
                              "from openapi_spec_validator import validate\n"
                              "from openapi_spec_validator.validation import OpenAPIV31SpecValidator\n"
                              "validate(json.load(urllib.request.urlopen(sys.argv[1])), cls=OpenAPIV31SpecValidator)\n",
                              self.url + "/openapi.json")
        self.assertEqual(0, validated.returncode, validated.stderr)
        run = self.schemathesis(self.url + "/openapi.json")
        self.assertEqual(0, run.returncode, run.stdout[-8000:] + run.stderr[-2000:])
        self.assertRegex(run.stdout, r"\d+ generated, \d+ passed")
        # Nothing was changed: no attempt began, nothing was recorded.
        status = self.node.document("upgradeStatus")["value"]
        self.assertEqual(("none", 0), (status["attempt"]["phase"], status["attempt"]["id"]))
        self.assertEqual([], self.node.document("upgradeHistory")["value"]["outcome"])

    def test_a_description_wrong_in_one_member_fails(self):
        with urllib.request.urlopen(self.url + "/openapi.json", timeout=30) as answer:
            wrong = json.load(answer)
        answer = wrong["paths"]["/internal/platform/upgradeStatus"]["get"]["responses"]["200"]
        value = answer["content"]["application/json"]["schema"]["properties"]["value"]
        value["properties"]["percentComplete"]["type"] = "string"
        path = os.path.join(self.work, "wrong.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(wrong, f)
        run = self.schemathesis(path, "--url", self.url, "--include-path", "/internal/platform/upgradeStatus")
        self.assertNotEqual(0, run.returncode, run.stdout[-4000:])
        self.assertIn("Response violates schema", run.stdout)


if __name__ == "__main__":
    ARGS, rest = e2e.parse_args("--readme")
    extra = argparse.ArgumentParser()
    extra.add_argument("--write-description")
    extra.add_argument("--venv")
    extra.add_argument("--max-examples", type=int, default=50)
    more, rest = extra.parse_known_args(rest)
    ARGS.write_description, ARGS.venv, ARGS.max_examples = more.write_description, more.venv, more.max_examples
    e2e.run_tests(rest)
