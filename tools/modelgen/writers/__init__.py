"""Writers for model folders used by vorn's tests and demo: safetensors files, weight
containers in the registry's formats, and tiny random-weight models.

    import sys; sys.path.insert(0, "tools/modelgen")
    from writers import safetensors, container, registry, quantize, qwen3
"""
