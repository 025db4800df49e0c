#!/usr/bin/env python3
"""One Embed and one Rerank against a running server, checking the shape of each answer.

Usage: smoke_call.py HOST:PORT PROTO_ROOT [--dim N]
The client classes are generated from the project's .proto with protoc into a temporary folder,
so that this is an independent client (python3-grpcio), not the server's own code.
"""
import argparse
import math
import subprocess
import sys
import tempfile


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("target")
    ap.add_argument("proto_root")
    ap.add_argument("--dim", type=int, default=0, help="expected vector width (0: take GetCapabilities')")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as gen:
        subprocess.run(["protoc", f"-I{args.proto_root}", f"--python_out={gen}", "marvolin/v1/inference.proto"],
                       check=True)
        sys.path.insert(0, gen)
        import grpc
        from marvolin.v1 import inference_pb2 as pb

        channel = grpc.insecure_channel(args.target)
        grpc.channel_ready_future(channel).result(timeout=30)

        def call(method, request, response_type):
            stub = channel.unary_unary(f"/marvolin.v1.InferenceService/{method}",
                                       request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=response_type.FromString)
            return stub(request, timeout=60)

        caps = call("GetCapabilities", pb.GetCapabilitiesRequest(), pb.GetCapabilitiesResponse)
        dim = args.dim or caps.embed_dim
        texts = ["hello world", "a second, longer text about a fresh machine"]
        embed = call("Embed", pb.EmbedRequest(texts=texts), pb.EmbedResponse)
        if len(embed.embeddings) != len(texts):
            raise SystemExit(f"Embed: {len(embed.embeddings)} vectors for {len(texts)} texts")
        for i, e in enumerate(embed.embeddings):
            norm = math.sqrt(sum(v * v for v in e.values))
            if len(e.values) != dim or abs(norm - 1.0) > 1e-4:
                raise SystemExit(f"Embed: vector {i} has {len(e.values)} values (want {dim}), norm {norm}")
        docs = ["fresh machines", "packages", "nothing at all"]
        rerank = call("Rerank", pb.RerankRequest(query="how to install", documents=docs), pb.RerankResponse)
        if len(rerank.scores) != len(docs) or not all(0.0 <= s <= 1.0 for s in rerank.scores):
            raise SystemExit(f"Rerank: scores {list(rerank.scores)} for {len(docs)} documents")
        print(f"smoke: Embed {len(texts)} x {dim}, Rerank {len(docs)} scores {[round(s, 4) for s in rerank.scores]}"
              f" (model {embed.model}, {rerank.model})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
