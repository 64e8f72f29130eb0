"""An asyncio host: `async def` tools registered with a decorator, served on
the running event loop while several executes are awaited at once.

Run it with `tools/dev demo` (after the threaded demo).
"""
import asyncio
import json

from zarnic_lite_graphql import AsyncHost, ToolSet

tools = ToolSet()


@tools.tool("weather", server_description="Forecasts from a slow service")
async def forecast(city: str, days: int = 1) -> dict[str, object]:
    """The forecast for a city."""
    await asyncio.sleep(0.05 * days)  # a request to the slow service
    return {"city": city, "days": days, "sky": "clear" if len(city) % 2 else "cloudy"}


@tools.tool("weather", timeout=0.1)
async def radar(region: str) -> str:
    """A radar image of a region: this one never arrives in time."""
    await asyncio.sleep(10)
    return f"radar of {region}"


@tools.tool("text")
def shout(words: str) -> str:
    """Sync tools run on the host's worker threads."""
    return words.upper() + "!"


async def main() -> None:
    async with AsyncHost(tools) as host:
        cities = ["Oslo", "Lima", "Paris", "Kyiv"]
        # Four executes at once, each running off the loop; their eight tool
        # calls run concurrently on it.
        documents = await asyncio.gather(*(
            host.execute("query($c: String) { weather_forecast(city: $c, days: 2) text_shout(words: $c) }",
                         {"c": city}) for city in cities))
        for city, document in zip(cities, documents):
            print(f"{city}: {document}")
        print()
        print("a tool past its time limit:")
        print(await host.execute('{ weather_radar(region: "north") }'))
        print()
        # Cancelling an awaiting task returns at once; the execution itself
        # runs on and its calls are still served.
        waiting = asyncio.create_task(host.execute('{ weather_forecast(city: "Rome", days: 4) }'))
        await asyncio.sleep(0.01)
        waiting.cancel()
        await asyncio.gather(waiting, return_exceptions=True)
        print(f"cancelled: {waiting.cancelled()}")
        await asyncio.sleep(0.3)  # the cancelled execution's call finishes meanwhile
        total = host.stats().total
        print(json.dumps({"answered": total.answered, "failed": total.failed,
                          "timed_out": total.timed_out, "in_flight": total.in_flight}))


if __name__ == "__main__":
    asyncio.run(main())
