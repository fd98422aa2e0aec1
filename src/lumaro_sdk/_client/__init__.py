"""HTTP transport of the Lumaro SDK (see :mod:`lumaro_sdk._client.client`)."""
