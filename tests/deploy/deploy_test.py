#!/usr/bin/env python3
"""The deployment files agree with each other and with what the server needs.

Each check names a fault that would only show in production: a probe the kubelet cannot reach,
a stop signal that kills calls in flight instead of draining them, models written somewhere the
volume does not cover, a memory limit missing, a non-numeric container user that a
runAsNonRoot pod refuses.
"""
import pathlib
import re
import sys
import unittest

import yaml

ROOT = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
DEPLOY = ROOT / "deploy"
MODELS_DIR = "/var/lib/marvolin-infer/models"


def dockerfile():
    text = (DEPLOY / "container" / "Dockerfile").read_text()
    final = text.split("\nFROM ")[-1]  # the image that runs
    return text, final


def manifests():
    docs = []
    for f in sorted((DEPLOY / "kubernetes").glob("*.yaml")):
        docs += [(f.name, d) for d in yaml.safe_load_all(f.read_text()) if d]
    return docs


def server_containers():
    for name, doc in manifests():
        spec = doc.get("spec", {}).get("template", {}).get("spec", {})
        for c in spec.get("containers", []):
            if "marvolin-infer" in c.get("image", ""):
                yield name, spec, c


class Container(unittest.TestCase):
    def test_image_drains_on_stop_and_runs_as_a_numeric_non_root_user(self):
        _, final = dockerfile()
        self.assertRegex(final, r"(?m)^STOPSIGNAL SIGINT$")
        user = re.search(r"(?m)^USER (\S+)$", final)
        self.assertIsNotNone(user)
        self.assertTrue(user.group(1).isdigit() and user.group(1) != "0", user.group(1))
        self.assertTrue(final.startswith("debian:bookworm-slim"), final[:40])
        self.assertIn(f"VOLUME {MODELS_DIR}", final)
        self.assertIn(f'"--models-dir", "{MODELS_DIR}"', final)

    def test_image_is_built_the_way_fresh_check_proves(self):
        text, final = dockerfile()
        self.assertIn("RUN scripts/package", text)
        self.assertRegex(final, r"apt-get install [^\n]*marvolin-infer_\*\.deb")


class Kubernetes(unittest.TestCase):
    def test_every_document_parses_with_a_kind(self):
        docs = manifests()
        self.assertTrue(docs)
        for name, doc in docs:
            self.assertIn("apiVersion", doc, name)
            self.assertIn("kind", doc, name)

    def test_server_container_is_probed_over_grpc_on_its_port_and_drains(self):
        found = list(server_containers())
        self.assertEqual(len(found), 1, "one marvolin-infer container")
        name, spec, c = found[0]
        self.assertGreaterEqual(len(spec["containers"]), 2, "a sidecar beside an application container")
        ports = {p["containerPort"] for p in c.get("ports", [])}
        _, final = dockerfile()
        exposed = {int(p) for p in re.findall(r"(?m)^EXPOSE (\d+)$", final)}
        for probe in ("startupProbe", "livenessProbe", "readinessProbe"):
            self.assertIn(probe, c, probe)
            self.assertIn("grpc", c[probe], probe)
            self.assertIn(c[probe]["grpc"]["port"], ports & exposed, probe)
        self.assertEqual(c["readinessProbe"]["grpc"].get("service"), "marvolin.v1.InferenceService")
        # The kubelet probes the pod's address: a loopback-only listener would never be ready.
        args = c.get("args", [])
        if "--listen" in args:
            self.assertFalse(args[args.index("--listen") + 1].startswith("127."))
        self.assertNotIn("preStop", c.get("lifecycle", {}))
        self.assertGreaterEqual(spec.get("terminationGracePeriodSeconds", 30), 30)

    def test_server_container_has_memory_bounds_and_a_model_volume(self):
        _, spec, c = next(server_containers())
        res = c["resources"]
        to_bytes = lambda q: int(q[:-2]) * {"Mi": 2**20, "Gi": 2**30}[q[-2:]]
        self.assertLessEqual(to_bytes(res["requests"]["memory"]), to_bytes(res["limits"]["memory"]))
        mounts = {m["mountPath"]: m["name"] for m in c["volumeMounts"]}
        self.assertIn(MODELS_DIR, mounts)
        self.assertIn(mounts[MODELS_DIR], {v["name"] for v in spec["volumes"]})


class Systemd(unittest.TestCase):
    def test_unit_drains_on_stop_runs_unprivileged_and_keeps_models_in_its_state(self):
        unit = (DEPLOY / "systemd" / "marvolin-infer.service").read_text()
        for line in ("KillSignal=SIGINT", "DynamicUser=yes", "StateDirectory=marvolin-infer", "Restart=on-failure",
                     "EnvironmentFile=-/etc/default/marvolin-infer"):
            self.assertRegex(unit, rf"(?m)^{re.escape(line)}$")
        self.assertRegex(unit, rf"(?m)^ExecStart=/usr/bin/marvolin-infer --models-dir {MODELS_DIR} \$MARVOLIN_ARGS$")


if __name__ == "__main__":
    unittest.main(verbosity=1)
